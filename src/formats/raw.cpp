// The headerless raw types: fifteen records of one fixed encoding and size,
// the general raw record whose layout comes only from the caller, and sln.
// Reading, writing and seeking are the raw PCM engine's; each record only
// supplies its start operation and its lists.
#include "core/getters.h"
#include "core/wyn_i.h"

namespace {

// Builds constant handler records that keep no state per stream. The Fixed template turns an
// encoding, a size and optional flags into a record, while raw and sln are spelled out because
// their start operations and lists differ. Name lists, records and getters are tied together by
// the short type name through token pasting, so a new fixed type needs an entry in each of the
// three groups.
constexpr wyn_encoding_t SIGNED = WYN_ENCODING_SIGNED_PCM;
constexpr wyn_encoding_t UNSIGNED = WYN_ENCODING_UNSIGNED_PCM;
constexpr wyn_encoding_t FLOAT = WYN_ENCODING_FLOAT_PCM;
constexpr wyn_encoding_t ULAW = WYN_ENCODING_ULAW;
constexpr wyn_encoding_t ALAW = WYN_ENCODING_ALAW;

// Default rate, channels and length; the encoding and size of the type.
template <wyn_encoding_t E, unsigned B>
int raw_type_start(wyn_stream_t *ft)
{
  // The encoding and size are template arguments, so each type gets a plain function of its own
  // that fits the record's start pointers.
  return vek_apply_raw_defaults(ft, wyn_true, wyn_true, wyn_true, E, B);
}

// Everything but the length comes from the caller.
int raw_start(wyn_stream_t *ft)
{
  // The two false flags leave rate and channels without a default, and the unknown encoding with
  // size 0 names no layout.
  return vek_apply_raw_defaults(ft, wyn_false, wyn_false, wyn_true, WYN_ENCODING_UNKNOWN, 0);
}

// 8 kHz mono signed 16-bit, data from byte 0; the caller's values win.
int sln_start_read(wyn_stream_t *ft)
{
  return vek_apply_header_params(ft, 1, 8000, SIGNED, 16, 0, wyn_false);
}

// A record of one fixed encoding and size.
template <wyn_encoding_t E, unsigned B, uint32_t Flags = 0>
struct Fixed {
  // A static member, because the record keeps a pointer to it. For a 16-bit signed type it holds
  // the encoding, 16, a zero ending the sizes and a zero ending the list.
  static constexpr uint32_t encodings[] = {E, B, 0, 0};
  static constexpr wyn_format_handler_t record(char const *const *names)
  {
    // These values go by position and must follow the member order of wyn_format_handler_t. The
    // same start function serves reading and writing.
    return {WYN_VERSION_CODE, "Raw audio", names, Flags,
            raw_type_start<E, B>, vek_read_pcm, nullptr,
            raw_type_start<E, B>, vek_write_pcm, nullptr, nullptr,
            encodings, nullptr, 0};
  }
};

// VEK_NAMES(f4, "f4", "f32") defines f4_names holding both strings and a closing null, which marks
// the end of the list.
#define VEK_NAMES(id, ...) char const *const id##_names[] = {__VA_ARGS__, nullptr};
VEK_NAMES(al, "al")
VEK_NAMES(f4, "f4", "f32")
VEK_NAMES(f8, "f8", "f64")
VEK_NAMES(la, "la")
VEK_NAMES(lu, "lu")
VEK_NAMES(raw, "raw")
VEK_NAMES(s1, "s1", "s8", "sb")
VEK_NAMES(s2, "s2", "s16", "sw")
VEK_NAMES(s3, "s3", "s24")
VEK_NAMES(s4, "s4", "s32", "sl")
VEK_NAMES(sln, "sln")
VEK_NAMES(u1, "u1", "u8", "ub", "sou", "fssd")
VEK_NAMES(u2, "u2", "u16", "uw")
VEK_NAMES(u3, "u3", "u24")
VEK_NAMES(u4, "u4", "u32")
VEK_NAMES(ul, "ul")
#undef VEK_NAMES

constexpr wyn_format_handler_t al_record = Fixed<ALAW, 8>::record(al_names);
constexpr wyn_format_handler_t f4_record = Fixed<FLOAT, 32>::record(f4_names);
constexpr wyn_format_handler_t f8_record = Fixed<FLOAT, 64>::record(f8_names);
// Differs from al_record only in its names and the bit-reversed flag; lu_record stands in the same
// relation to ul_record.
constexpr wyn_format_handler_t la_record =
    Fixed<ALAW, 8, WYN_FORMAT_BIT_REVERSED>::record(la_names);
constexpr wyn_format_handler_t lu_record =
    Fixed<ULAW, 8, WYN_FORMAT_BIT_REVERSED>::record(lu_names);
constexpr wyn_format_handler_t s1_record = Fixed<SIGNED, 8>::record(s1_names);
constexpr wyn_format_handler_t s2_record = Fixed<SIGNED, 16>::record(s2_names);
constexpr wyn_format_handler_t s3_record = Fixed<SIGNED, 24>::record(s3_names);
constexpr wyn_format_handler_t s4_record = Fixed<SIGNED, 32>::record(s4_names);
constexpr wyn_format_handler_t u1_record = Fixed<UNSIGNED, 8>::record(u1_names);
constexpr wyn_format_handler_t u2_record = Fixed<UNSIGNED, 16>::record(u2_names);
constexpr wyn_format_handler_t u3_record = Fixed<UNSIGNED, 24>::record(u3_names);
constexpr wyn_format_handler_t u4_record = Fixed<UNSIGNED, 32>::record(u4_names);
constexpr wyn_format_handler_t ul_record = Fixed<ULAW, 8>::record(ul_names);

// Five groups, each an encoding with its sizes from largest to smallest and a closing zero; the
// last zero ends the whole list.
constexpr uint32_t raw_encodings[] = {SIGNED, 32, 24, 16, 8, 0, UNSIGNED, 32, 24, 16, 8, 0,
                                      ULAW, 8, 0, ALAW, 8, 0, FLOAT, 64, 32, 0, 0};
constexpr wyn_format_handler_t raw_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Raw PCM, mu-law, or A-law",
    .names = raw_names,
    .flags = 0,
    .start_read = raw_start,
    .read = vek_read_pcm,
    .stop_read = nullptr,
    .start_write = raw_start,
    .write = vek_write_pcm,
    .stop_write = nullptr,
    .seek = vek_seek_pcm,
    .write_encodings = raw_encodings,
    .write_rates = nullptr,
    .private_size = 0
};

constexpr uint32_t sln_encodings[] = {SIGNED, 16, 0, 0};
constexpr double sln_rates[] = {8000, 0};
// Only reading has a start operation here. For writing, the record states its limits through the
// lists above: signed 16-bit at 8000 Hz.
constexpr wyn_format_handler_t sln_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Asterisk PBX headerless format",
    .names = sln_names,
    .flags = WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_MONO,
    .start_read = sln_start_read,
    .read = vek_read_pcm,
    .stop_read = nullptr,
    .start_write = nullptr,
    .write = vek_write_pcm,
    .stop_write = nullptr,
    .seek = vek_seek_pcm,
    .write_encodings = sln_encodings,
    .write_rates = sln_rates,
    .private_size = 0
};

} // namespace

extern "C" {
// VEK_RAW_GETTER(u2) defines vek_u2_format_fn, which returns the address of u2_record. The records
// have static storage, so the pointer stays valid for the whole run and the caller must not free
// it.
#define VEK_RAW_GETTER(id) \
  wyn_format_handler_t const *vek_##id##_format_fn(void) { return &id##_record; }
VEK_RAW_GETTER(al)
VEK_RAW_GETTER(f4)
VEK_RAW_GETTER(f8)
VEK_RAW_GETTER(la)
VEK_RAW_GETTER(lu)
VEK_RAW_GETTER(raw)
VEK_RAW_GETTER(s1)
VEK_RAW_GETTER(s2)
VEK_RAW_GETTER(s3)
VEK_RAW_GETTER(s4)
VEK_RAW_GETTER(sln)
VEK_RAW_GETTER(u1)
VEK_RAW_GETTER(u2)
VEK_RAW_GETTER(u3)
VEK_RAW_GETTER(u4)
VEK_RAW_GETTER(ul)
#undef VEK_RAW_GETTER
}
