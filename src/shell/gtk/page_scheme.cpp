/*
 * Serves the packaged page files to WebKit under the app scheme and recognizes their addresses.
 * serve checks a request's address with is_page_url, passes the part after the origin to
 * config::serve_page_request, and answers with a memory stream over the returned body or a
 * not-found error. register_page_scheme installs serve and marks the scheme secure and
 * CORS-enabled.
 */
#include "shell/gtk/page_scheme.hpp"

#include <cstdint>
#include <vector>

namespace shell::gtk {
namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto& files = *static_cast<const config::PageFiles*>(user_data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_page_url(uri)) return finish_not_found(request);
    // Everything after the origin: the path with its query and fragment, which the
    // page-file lookup strips itself.
    auto response = config::serve_page_request(files, uri.substr(page_origin.size()));
    // Files the lookup cannot serve also end as G_IO_ERROR_NOT_FOUND.
    if (!response) return finish_not_found(request);
    // Taken before the move below, which leaves response->body empty.
    const auto length = static_cast<gint64>(response->body.size());
    auto* body = new std::vector<std::uint8_t>(std::move(response->body));
    // The bytes point into the heap vector without copying; the free function deletes it once the
    // stream lets go of the bytes.
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes.
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* scheme_response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(scheme_response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(scheme_response, response->mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, scheme_response);
    // The request has its own reference to the response and the stream, so both are released here.
    g_object_unref(scheme_response);
    g_object_unref(stream);
}

}  // namespace

std::string page_url(std::string_view file) {
    std::string url(page_origin);
    url.push_back('/');
    url.append(file);
    return url;
}

bool is_page_url(std::string_view uri) {
    if (uri.substr(0, page_origin.size()) != page_origin) return false;
    // "app://localhost.evil/" must not pass for the page's own origin.
    return uri.size() == page_origin.size() || uri[page_origin.size()] == '/' ||
           uri[page_origin.size()] == '?' || uri[page_origin.size()] == '#';
}

void register_page_scheme(WebKitWebContext* context, const config::PageFiles& files) {
    // The cast only fits the gpointer parameter; serve reads the files through a const reference.
    webkit_web_context_register_uri_scheme(context, page_scheme, &serve,
                                           const_cast<config::PageFiles*>(&files), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // A secure scheme gives the page a secure context; CORS-enabled lets it make cross-origin
    // requests under this scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
}

}  // namespace shell::gtk
