#pragma once
// libfmt's shared library carries its formatting core, instantiated for char, but fmt 9's
// headers do not declare that instantiation: every file that formats anything compiled its
// own copy of the whole formatter, floating point included. Declaring it lets them all use
// the library's.

#include <fmt/format.h>

#if defined(FMT_SHARED) && FMT_VERSION >= 90000 && FMT_VERSION < 100000
extern template FMT_API void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
                                                          fmt::basic_format_args<fmt::buffer_context<char>>,
                                                          fmt::detail::locale_ref);
#endif
