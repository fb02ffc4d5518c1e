#pragma once
// Full Unicode lower-casing, language-independent, the same in every locale.

#include <string>
#include <string_view>

namespace quibex {

// The text with every code point replaced by its full lower-case form (Unicode 15.0):
// UnicodeData.txt's simple mapping unless SpecialCasing.txt maps it unconditionally (U+0130
// becomes "i" and U+0307), and a capital sigma becomes the final form U+03C2 when a cased letter
// precedes it and none follows it (case-ignorable characters skipped both ways), else U+03C3.
// For well-formed UTF-8 this is Rust's str::to_lowercase.
//
// Each byte outside any well-formed sequence becomes one U+FFFD, the way every other reader
// of UTF-8 here counts such bytes. That is what Rust's String::from_utf8_lossy does before
// lowering for stray bytes, surrogates, overlong forms and code points past U+10FFFF; only a
// sequence cut short differs: "\xE2\x84" gives two U+FFFD here and one there.
std::string full_lower_case(std::string_view utf8);

}  // namespace quibex
