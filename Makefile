# make demo   run the example host: version, a raw round trip and a 44.1 -> 48 kHz WAV conversion
# make check  build x86-64, i386 and a sanitizer build and run every test on all three,
#             then run each fuzz target briefly (FUZZ_CHECK_SECONDS)
# make fuzz   run each fuzz target for FUZZ_SECONDS

JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST = ctest --output-on-failure -j $(JOBS)
FUZZ_SECONDS ?= 240
FUZZ_CHECK_SECONDS ?= 45

.PHONY: all deps build x64 i386 asan check check-x64 check-i386 check-asan demo fuzz fuzz-build check-fuzz clean

all: x64

deps:
	sh scripts/setup-deps.sh

build/x64/build.ninja: | deps
	cmake -S . -B build/x64 $(CMAKE_COMMON)
build/i386/build.ninja: | deps
	cmake -S . -B build/i386 $(CMAKE_COMMON) -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
build/fuzz/build.ninja: | deps
	cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
build/asan/build.ninja: | deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWYN_SANITIZE=ON \
	  -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1

x64: build/x64/build.ninja
	cmake --build build/x64 -j $(JOBS)
i386: build/i386/build.ninja
	cmake --build build/i386 -j $(JOBS)
asan: build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
build: x64 i386 asan

check-x64: x64
	cd build/x64 && $(CTEST)
check-i386: i386
	cd build/i386 && $(CTEST)
check-asan: asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

fuzz-build: build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)
check-fuzz: fuzz-build
	sh scripts/fuzz.sh build/fuzz $(FUZZ_CHECK_SECONDS)
fuzz: fuzz-build
	sh scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

check: deps
	$(MAKE) check-x64
	$(MAKE) check-i386
	$(MAKE) check-asan
	$(MAKE) check-fuzz

demo: x64
	sh scripts/demo.sh build/x64

clean:
	rm -rf build
