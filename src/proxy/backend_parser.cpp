#include "proxy/backend_parser.h"

namespace kova {

void BackendParser::on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                                  boost::beast::string_view value, boost::beast::error_code&) {
  if (nameString.size() <= kLargeField && value.size() <= kLargeField) {
    get().insert(name, nameString, value);
  } else if (!is_header_done()) {
    large_.emplace_back(nameString, value);
  }
}

}  // namespace kova
