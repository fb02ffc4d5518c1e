#pragma once
// The parts of a preview copy's file name: a name made from the file's title, and an
// extension chosen by its MIME type.

#include <cstddef>
#include <string>
#include <string_view>

namespace quibex::engine {

// The title with characters that no file name may hold (and control characters) as '_', runs
// of white space as one blank, no blank at either end, "file" for nothing left; then at most
// its first 120 characters, and fewer when they take more than `max_bytes` bytes, always cut
// between characters.
std::string preview_name(std::string_view title, std::size_t max_bytes);

// "mp3" for "audio/mpeg" and so on, compared exactly; "bin" for any type not listed.
std::string_view preview_extension(std::string_view mime);

}  // namespace quibex::engine
