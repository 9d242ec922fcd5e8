// The parser of a backend's answer. Beast's field list refuses (throws on) a
// name or value of 64 KiB or more, which a backend may send within the head
// limit: those fields are kept aside instead, for the writer to put after
// the others. Large trailer fields are dropped.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "proxy/header_rewriter.h"

namespace kova {

class BackendParser final : public boost::beast::http::response_parser<boost::beast::http::buffer_body> {
 public:
  LargeFields& largeFields() { return large_; }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;

  LargeFields large_;
};

}  // namespace kova
