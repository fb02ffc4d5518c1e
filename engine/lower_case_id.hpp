#pragma once
// Identifiers are digests written in lower-case hexadecimal; one given in upper case names the
// same file or chunk.

#include <string>
#include <string_view>

namespace quibex::engine {

// `id` with every ASCII capital letter made small; other bytes unchanged.
std::string lower_case_id(std::string_view id);

}  // namespace quibex::engine
