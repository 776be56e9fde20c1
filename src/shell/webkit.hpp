#pragma once
// WebKit is opened by name when the first window is made, not linked: a later launch that only
// hands its command line to the running instance then loads none of WebKit's libraries, whose
// loading and relocation cost several times what the rest of such a launch does.
//
// The shell's WebKit code includes this header for the library's types and constants, and calls
// its functions through the table that load_webkit() fills, by their own names:
//     const WebKitApi& wk = webkit();
//     wk.webkit_web_view_load_uri(view, uri);
// Nothing links the library itself, so a direct call, or one of its cast and type macros (they
// call *_get_type()), fails to link: use G_TYPE_CHECK_INSTANCE_CAST with the table's
// *_get_type() instead. A new function is one more line in the list below.
#include <webkit2/webkit2.h>

#include "common/result.hpp"

// clang-format off
#define QMR_WEBKIT_FUNCTIONS(X) \
    X(jsc_value_get_context) \
    X(jsc_value_is_number) \
    X(jsc_value_is_string) \
    X(jsc_value_new_number) \
    X(jsc_value_new_string) \
    X(jsc_value_object_get_property) \
    X(jsc_value_object_invoke_methodv) \
    X(jsc_value_to_double) \
    X(jsc_value_to_string) \
    X(soup_message_headers_append) \
    X(soup_message_headers_new) \
    X(webkit_context_menu_get_item_at_position) \
    X(webkit_context_menu_get_n_items) \
    X(webkit_context_menu_item_get_stock_action) \
    X(webkit_context_menu_item_is_separator) \
    X(webkit_context_menu_remove) \
    X(webkit_cookie_manager_set_persistent_storage) \
    X(webkit_download_cancel) \
    X(webkit_feature_get_identifier) \
    X(webkit_feature_list_get) \
    X(webkit_feature_list_get_length) \
    X(webkit_feature_list_unref) \
    X(webkit_navigation_action_get_request) \
    X(webkit_navigation_policy_decision_get_navigation_action) \
    X(webkit_navigation_policy_decision_get_type) \
    X(webkit_network_error_quark) \
    X(webkit_plugin_error_quark) \
    X(webkit_policy_decision_ignore) \
    X(webkit_policy_error_quark) \
    X(webkit_response_policy_decision_get_type) \
    X(webkit_response_policy_decision_is_mime_type_supported) \
    X(webkit_script_message_reply_ref) \
    X(webkit_script_message_reply_return_error_message) \
    X(webkit_script_message_reply_return_value) \
    X(webkit_script_message_reply_unref) \
    X(webkit_security_manager_register_uri_scheme_as_display_isolated) \
    X(webkit_security_manager_register_uri_scheme_as_secure) \
    X(webkit_settings_get_all_features) \
    X(webkit_settings_set_feature_enabled) \
    X(webkit_uri_request_get_uri) \
    X(webkit_uri_scheme_request_finish_error) \
    X(webkit_uri_scheme_request_finish_with_response) \
    X(webkit_uri_scheme_request_get_uri) \
    X(webkit_uri_scheme_response_new) \
    X(webkit_uri_scheme_response_set_content_type) \
    X(webkit_uri_scheme_response_set_http_headers) \
    X(webkit_uri_scheme_response_set_status) \
    X(webkit_user_content_manager_add_script) \
    X(webkit_user_content_manager_new) \
    X(webkit_user_content_manager_register_script_message_handler_with_reply) \
    X(webkit_user_script_new) \
    X(webkit_user_script_unref) \
    X(webkit_web_context_get_security_manager) \
    X(webkit_web_context_new_with_website_data_manager) \
    X(webkit_web_context_register_uri_scheme) \
    X(webkit_web_view_call_async_javascript_function) \
    X(webkit_web_view_get_settings) \
    X(webkit_web_view_get_type) \
    X(webkit_web_view_get_uri) \
    X(webkit_web_view_is_loading) \
    X(webkit_web_view_load_alternate_html) \
    X(webkit_web_view_load_uri) \
    X(webkit_web_view_set_background_color) \
    X(webkit_website_data_manager_get_cookie_manager) \
    X(webkit_website_data_manager_new)

// clang-format on

namespace qmr::shell {

struct WebKitApi {
#define QMR_WEBKIT_MEMBER(name) decltype(&::name) name = nullptr;
    QMR_WEBKIT_FUNCTIONS(QMR_WEBKIT_MEMBER)
#undef QMR_WEBKIT_MEMBER
};

// Opens the library and resolves the table, once for the process; any thread. Later calls
// answer what the first one found.
Result<void> load_webkit();

// The table; only after load_webkit() has succeeded (window creation sees to that).
const WebKitApi& webkit();

// Releases a WebKit boxed value through the table, for unique_ptr.
template <auto Member>
struct WebKitFree {
    template <class T>
    void operator()(T* p) const noexcept {
        (webkit().*Member)(p);
    }
};

}  // namespace qmr::shell
