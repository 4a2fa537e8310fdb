// nlohmann's JSON, for every unit of this project that uses it (the benchmarks excepted:
// there it is the peer being measured, compiled as its users would). The specialisations
// nearly every user needs are declared extern here and compiled once, in nlohmann_json.cc
// (target trelvix_nlohmann), instead of again in each of the hundred units that include it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// One list for the declarations here and the definitions in nlohmann_json.cc. The parser and
// lexer are those behind json::parse of a std::string and of a string_view or const char*.
#define TRELVIX_NLOHMANN_SPECIALISATIONS(kind)                                                  \
  kind template class nlohmann::basic_json<>;                                                  \
  kind template class nlohmann::detail::serializer<nlohmann::json>;                            \
  kind template class nlohmann::detail::iter_impl<const nlohmann::json>;                       \
  kind template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                   \
  kind template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;          \
  kind template class nlohmann::detail::output_string_adapter<char, std::string>;              \
  kind template class nlohmann::detail::parser<                                                \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;                  \
  kind template class nlohmann::detail::lexer<                                                 \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;                  \
  kind template class nlohmann::detail::parser<                                                \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;  \
  kind template class nlohmann::detail::lexer<                                                 \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

#ifndef TRELVIX_NLOHMANN_INSTANTIATE
TRELVIX_NLOHMANN_SPECIALISATIONS(extern)
#endif
