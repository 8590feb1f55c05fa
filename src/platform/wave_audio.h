/*
 * The wave-audio service of the platform layer: sound devices opened for
 * recording (wave-in) or playback (wave-out), fed with caller-owned buffers
 * described by headers, and an auto-reset event that the service signals
 * whenever a buffer is done. Names, values, layouts and behaviour are those
 * the audio device handler was written against:
 *
 * - A queued header carries WHDR_INQUEUE. The service finishes headers in
 *   the order they were queued: it fills dwBytesRecorded (recording), then
 *   sets WHDR_DONE and clears WHDR_INQUEUE in one release store, then
 *   signals the event. Read dwFlags with an acquire load while the header
 *   may be queued.
 * - A reset finishes every queued header at once (a recording header with
 *   what it holds so far); recording must then be started again.
 * - Playback begins with the first buffer written; recording begins at
 *   waveInStart and fills the queued buffers one after another.
 *
 * Devices are numbered from 0 below the device count; WAVE_MAPPER selects
 * the system's default device. Behind the service stands the machine's
 * sound system, or the simulated devices of wave_sim.h when a test has
 * installed them.
 */
#ifndef WYN_WAVE_AUDIO_H
#define WYN_WAVE_AUDIO_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int BOOL;
typedef uintptr_t UINT_PTR;
typedef uintptr_t DWORD_PTR;
typedef char *LPSTR;
typedef char const *LPCSTR;
typedef void *HANDLE;
typedef UINT MMRESULT;
typedef UINT MMVERSION;

typedef struct vek_wave_device_t *HWAVEIN;
typedef struct vek_wave_device_t *HWAVEOUT;

/* ------------------------------------------------------------------ results */

enum {
  MMSYSERR_NOERROR = 0,
  MMSYSERR_ERROR = 1,
  MMSYSERR_BADDEVICEID = 2,
  MMSYSERR_NOTENABLED = 3,
  MMSYSERR_ALLOCATED = 4,
  MMSYSERR_INVALHANDLE = 5,
  MMSYSERR_NODRIVER = 6,
  MMSYSERR_NOMEM = 7,
  MMSYSERR_NOTSUPPORTED = 8,
  MMSYSERR_BADERRNUM = 9,
  MMSYSERR_INVALFLAG = 10,
  MMSYSERR_INVALPARAM = 11,
  MMSYSERR_HANDLEBUSY = 12,
  WAVERR_BADFORMAT = 32,
  WAVERR_STILLPLAYING = 33,
  WAVERR_UNPREPARED = 34,
  WAVERR_SYNC = 35
};

/* Longest error text, terminator included. */
#define MAXERRORLENGTH 256
/* Product-name field of the capability records, terminator included. */
#define MAXPNAMELEN 32

/* ------------------------------------------------------------------ formats */

#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

typedef struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID;

/* Packed to single bytes: the extensible form's fields follow cbSize at
   byte 18 with no padding, and cbSize counts them (22). */
#pragma pack(push, 1)
typedef struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
} WAVEFORMATEX;

typedef struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  GUID SubFormat;
} WAVEFORMATEXTENSIBLE;
#pragma pack(pop)

/* The PCM sub-format of the extensible form: 00000001-0000-0010-8000-00AA00389B71. */
#define VEK_KSDATAFORMAT_SUBTYPE_PCM \
  { 0x00000001, 0x0000, 0x0010, { 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 } }

/* ------------------------------------------------------------------ buffers */

typedef struct WAVEHDR {
  LPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded; /* filled by the service for recording headers */
  DWORD_PTR dwUser;      /* the caller's */
  DWORD dwFlags;
  DWORD dwLoops;
  struct WAVEHDR *lpNext; /* the service's queue link */
  DWORD_PTR reserved;
} WAVEHDR;

#define WHDR_DONE 0x00000001u
#define WHDR_PREPARED 0x00000002u
#define WHDR_INQUEUE 0x00000010u

/* ------------------------------------------------------------------ devices */

#define WAVE_MAPPER ((UINT)-1)

/* waveInOpen and waveOutOpen flags: only ask whether the format is taken, or
   signal the event passed as the callback. */
#define WAVE_FORMAT_QUERY 0x00000001u
#define CALLBACK_EVENT 0x00050000u

typedef struct WAVEINCAPSA {
  WORD wMid;
  WORD wPid;
  MMVERSION vDriverVersion;
  char szPname[MAXPNAMELEN];
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
} WAVEINCAPSA;

typedef struct WAVEOUTCAPSA {
  WORD wMid;
  WORD wPid;
  MMVERSION vDriverVersion;
  char szPname[MAXPNAMELEN];
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
  DWORD dwSupport;
} WAVEOUTCAPSA;

UINT waveInGetNumDevs(void);
UINT waveOutGetNumDevs(void);
MMRESULT waveInGetDevCapsA(UINT_PTR device, WAVEINCAPSA *caps, UINT size);
MMRESULT waveOutGetDevCapsA(UINT_PTR device, WAVEOUTCAPSA *caps, UINT size);
/* With WAVE_FORMAT_QUERY, handle may be NULL and nothing is opened. */
MMRESULT waveInOpen(HWAVEIN *handle, UINT device, WAVEFORMATEX const *format,
                    DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
MMRESULT waveOutOpen(HWAVEOUT *handle, UINT device, WAVEFORMATEX const *format,
                     DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
MMRESULT waveInPrepareHeader(HWAVEIN device, WAVEHDR *header, UINT size);
MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR *header, UINT size);
MMRESULT waveInAddBuffer(HWAVEIN device, WAVEHDR *header, UINT size);
MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR *header, UINT size);
MMRESULT waveInStart(HWAVEIN device);
MMRESULT waveInReset(HWAVEIN device);
MMRESULT waveOutReset(HWAVEOUT device);
MMRESULT waveInClose(HWAVEIN device);
MMRESULT waveOutClose(HWAVEOUT device);
/* The text of a result code, cut to size - 1 characters; MMSYSERR_BADERRNUM
   for a code without one. */
MMRESULT waveInGetErrorTextA(MMRESULT code, LPSTR text, UINT size);
MMRESULT waveOutGetErrorTextA(MMRESULT code, LPSTR text, UINT size);

/* ------------------------------------------------------------------ kernel objects */

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u

/* An unnamed event (name must be NULL; security attributes are ignored). */
HANDLE CreateEventA(void *attributes, BOOL manual_reset, BOOL initial_state, LPCSTR name);
BOOL SetEvent(HANDLE event);
/* WAIT_OBJECT_0 once the event is signalled (an auto-reset event is reset
   by the wait), WAIT_TIMEOUT after milliseconds, WAIT_FAILED with the last
   error set when the wait could never end. */
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);
BOOL CloseHandle(HANDLE event);
DWORD GetLastError(void);
/* The system's text for message_id into buffer (only FORMAT_MESSAGE_FROM_SYSTEM
   is supported); its length, or 0 when there is none. */
DWORD FormatMessageA(DWORD flags, void const *source, DWORD message_id, DWORD language_id,
                     LPSTR buffer, DWORD size, va_list *arguments);

#ifdef __cplusplus
}
#endif

#endif
