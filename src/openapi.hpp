// The OpenAPI 3.0.3 description of the HTTP interface and the Swagger UI page
// that renders it.
#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"

namespace tarvik {

// The built-in document, with the placeholder "VERSION" for info.version.
std::string_view openapi_template();
// The served document: version filled in, compact, members sorted by key.
std::string openapi_document();
// The /docs page.
std::string_view docs_page();

boost::asio::awaitable<http::Response> openapi_json_handler(http::RequestContext& ctx);
boost::asio::awaitable<http::Response> docs_page_handler(http::RequestContext& ctx);

}  // namespace tarvik
