// The library's revision text and a unit's firmware version text.
#ifndef QM_UNITS_VERSIONS_H
#define QM_UNITS_VERSIONS_H

#include <cstdint>

namespace qm {

// "QM-5xxx.dll Rev.2001": 20 characters.
extern const char kLibraryRevision[];

// The firmware version text: 20 characters and a NUL.
constexpr int kFirmwareTextSize = 21;
constexpr int32_t kFirmwareReplyLength = 25;

// Runs the "v" exchange; on success text receives reply bytes 4 to 23 as they
// stand in the zero-filled reply area and a NUL at byte 20.  On failure the
// text is not written.
int32_t FetchFirmwareVersion(const char *host, char text[kFirmwareTextSize]);

// Copies text into buffer byte by byte, at most length bytes, stopping after
// the NUL.  Returns the text's length when the NUL was copied, -1 when the
// length ran out first (the buffer then holds no NUL).  length must be > 0.
int32_t BoundedCopy(const char *text, char *buffer, int32_t length);

}  // namespace qm

#endif
