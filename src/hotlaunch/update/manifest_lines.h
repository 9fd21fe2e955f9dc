#pragma once
// The reading rule of every manifest the launcher reads ("dllfiles.txt",
// "updatedllfiles.txt", the temporary list), for the pieces that read one without the pass.
#include <cstddef>
#include <string_view>

#include "hotlaunch/update/res_info.h"

namespace hotlaunch::update {

// The largest server manifest the pass takes: its bytes (room for 1,000,000 lines of 268
// bytes) and its lines (each entry takes about a hundred bytes in memory: millions of tiny
// lines within the byte cap would take gigabytes on a phone).
inline constexpr size_t kMaxManifestBytes = 256u << 20;
inline constexpr size_t kMaxManifestLines = 2'000'000;

// The line breaks in `text`: a reader counts them before it builds anything of the lines.
size_t CountLineBreaks(std::string_view text);

// Reads manifest lines into `map` by the reading rule, skipping unreadable lines quietly.
void ReadManifestLines(std::string_view text, ResMap& map);

// Whether a version line is an MD5 in hexadecimal, as publish writes it: the MD5 of the
// manifest of that version.
bool IsMd5Text(std::string_view text);

// The temporary list's text up to its last complete line: a crash while a line was being
// appended leaves a torn one behind. A list cut once is not cut again.
std::string_view WithoutTornLine(std::string_view text);

}  // namespace hotlaunch::update
