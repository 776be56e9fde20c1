/*
 * Routes the shell's WebKit, JavaScriptCore and libsoup calls through a table of function pointers
 * instead of direct links. QMR_WEBKIT_FUNCTIONS names each function once. WebKitApi expands that
 * list into one pointer per function, typed from webkit2.h's own declaration and null until
 * load_webkit() fills it. The defines at the end then turn each call written by its plain name
 * into a call through webkit_api(), so calling code reads like direct library use. WebKitFree lets
 * unique_ptr release WebKit values through the same table.
 */
#pragma once
// WebKit is opened by name when the first window is made, not linked: a later launch that only
// hands its command line to the running instance then loads none of WebKit's libraries, whose
// loading and relocation cost several times what the rest of such a launch does.
//
// The shell's WebKit code includes this header instead of <webkit2/webkit2.h>: it keeps the
// library's types and constants, and turns each call of the functions below into a call
// through the table that load_webkit() fills. A WebKit function missing from the list fails to
// link, since nothing links the library itself.
#include <webkit2/webkit2.h>

#include "common/result.hpp"

// clang-format off
#define QMR_WEBKIT_FUNCTIONS(X) \
    X(jsc_context_get_type) \
    X(jsc_value_get_context) \
    X(jsc_value_is_number) \
    X(jsc_value_is_string) \
    X(jsc_value_new_string) \
    X(jsc_value_object_get_property) \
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
    X(webkit_policy_decision_ignore) \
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
    X(webkit_web_view_load_uri) \
    X(webkit_web_view_set_background_color) \
    X(webkit_website_data_manager_get_cookie_manager) \
    X(webkit_website_data_manager_new)

// clang-format on

namespace qmr::shell {

// An aggregate of null pointers, one per listed function. Calling any of them before load_webkit()
// has succeeded calls a null pointer, hence the precondition on webkit_api().
struct WebKitApi {
// decltype(&::name) takes the exact pointer type from the real declaration in webkit2.h, so a
// signature that changes between WebKit releases changes the member with it. The call-rewriting
// defines come only after this struct; the name is also not followed by "(" here, so no macro
// touches it.
#define QMR_WEBKIT_MEMBER(name) decltype(&::name) name = nullptr;
    // Expands to one member line per listed function. For example, X(webkit_web_view_load_uri)
    // yields a pointer named webkit_web_view_load_uri with the type of
    // &::webkit_web_view_load_uri, initialised to nullptr.
    QMR_WEBKIT_FUNCTIONS(QMR_WEBKIT_MEMBER)
#undef QMR_WEBKIT_MEMBER
};

// Opens the library and resolves the table, once for the process; any thread. Later calls
// answer what the first one found.
Result<void> load_webkit();

// The table; only after load_webkit() has succeeded (window creation sees to that).
const WebKitApi& webkit_api();

// Releases a WebKit boxed value through the table, for unique_ptr.
template <auto Member>
struct WebKitFree {
    // Member is a pointer to a WebKitApi data member, such as
    // &WebKitApi::webkit_feature_list_unref. Applying .* to the table yields that function
    // pointer, which is then called with p. T is deduced, so one deleter template fits whatever
    // pointer type unique_ptr holds, as long as it converts to the function's parameter. It is
    // noexcept, as a unique_ptr deleter must not throw.
    template <class T>
    void operator()(T* p) const noexcept {
        (webkit_api().*Member)(p);
    }
};

}  // namespace qmr::shell

// clang-format off
#define jsc_context_get_type(...) (::qmr::shell::webkit_api().jsc_context_get_type(__VA_ARGS__))
// Each define rewrites a call by plain name into a call through the table's member of the same
// name. The macro's own name inside its replacement is not expanded again, so the expansion
// reaches the member. Only a use followed by "(" is rewritten. A function added to
// QMR_WEBKIT_FUNCTIONS needs a matching define here, or its calls link against the library
// directly. A define without a list entry names a member that does not exist.
#define jsc_value_get_context(...) (::qmr::shell::webkit_api().jsc_value_get_context(__VA_ARGS__))
#define jsc_value_is_number(...) (::qmr::shell::webkit_api().jsc_value_is_number(__VA_ARGS__))
#define jsc_value_is_string(...) (::qmr::shell::webkit_api().jsc_value_is_string(__VA_ARGS__))
#define jsc_value_new_string(...) (::qmr::shell::webkit_api().jsc_value_new_string(__VA_ARGS__))
#define jsc_value_object_get_property(...) (::qmr::shell::webkit_api().jsc_value_object_get_property(__VA_ARGS__))
#define jsc_value_to_double(...) (::qmr::shell::webkit_api().jsc_value_to_double(__VA_ARGS__))
#define jsc_value_to_string(...) (::qmr::shell::webkit_api().jsc_value_to_string(__VA_ARGS__))
#define soup_message_headers_append(...) (::qmr::shell::webkit_api().soup_message_headers_append(__VA_ARGS__))
#define soup_message_headers_new(...) (::qmr::shell::webkit_api().soup_message_headers_new(__VA_ARGS__))
#define webkit_context_menu_get_item_at_position(...) (::qmr::shell::webkit_api().webkit_context_menu_get_item_at_position(__VA_ARGS__))
#define webkit_context_menu_get_n_items(...) (::qmr::shell::webkit_api().webkit_context_menu_get_n_items(__VA_ARGS__))
#define webkit_context_menu_item_get_stock_action(...) (::qmr::shell::webkit_api().webkit_context_menu_item_get_stock_action(__VA_ARGS__))
#define webkit_context_menu_item_is_separator(...) (::qmr::shell::webkit_api().webkit_context_menu_item_is_separator(__VA_ARGS__))
#define webkit_context_menu_remove(...) (::qmr::shell::webkit_api().webkit_context_menu_remove(__VA_ARGS__))
// Like every entry here, this needs the name to be exactly the library's. A misspelled member
// would still compile in the struct, but decltype(&::name) fails on it first.
#define webkit_cookie_manager_set_persistent_storage(...) (::qmr::shell::webkit_api().webkit_cookie_manager_set_persistent_storage(__VA_ARGS__))
#define webkit_download_cancel(...) (::qmr::shell::webkit_api().webkit_download_cancel(__VA_ARGS__))
#define webkit_feature_get_identifier(...) (::qmr::shell::webkit_api().webkit_feature_get_identifier(__VA_ARGS__))
#define webkit_feature_list_get(...) (::qmr::shell::webkit_api().webkit_feature_list_get(__VA_ARGS__))
#define webkit_feature_list_get_length(...) (::qmr::shell::webkit_api().webkit_feature_list_get_length(__VA_ARGS__))
// A free function with this shape fits WebKitFree directly, e.g. unique_ptr<WebKitFeatureList,
// WebKitFree<&WebKitApi::webkit_feature_list_unref>>.
#define webkit_feature_list_unref(...) (::qmr::shell::webkit_api().webkit_feature_list_unref(__VA_ARGS__))
#define webkit_navigation_action_get_request(...) (::qmr::shell::webkit_api().webkit_navigation_action_get_request(__VA_ARGS__))
#define webkit_navigation_policy_decision_get_navigation_action(...) (::qmr::shell::webkit_api().webkit_navigation_policy_decision_get_navigation_action(__VA_ARGS__))
// webkit2.h's checked-cast and type macros for policy decisions expand to these get_type calls at
// the point of use. Because this define then applies, those casts reach the table too, not a
// direct link.
#define webkit_navigation_policy_decision_get_type(...) (::qmr::shell::webkit_api().webkit_navigation_policy_decision_get_type(__VA_ARGS__))
#define webkit_policy_decision_ignore(...) (::qmr::shell::webkit_api().webkit_policy_decision_ignore(__VA_ARGS__))
#define webkit_response_policy_decision_get_type(...) (::qmr::shell::webkit_api().webkit_response_policy_decision_get_type(__VA_ARGS__))
#define webkit_response_policy_decision_is_mime_type_supported(...) (::qmr::shell::webkit_api().webkit_response_policy_decision_is_mime_type_supported(__VA_ARGS__))
#define webkit_script_message_reply_ref(...) (::qmr::shell::webkit_api().webkit_script_message_reply_ref(__VA_ARGS__))
#define webkit_script_message_reply_return_error_message(...) (::qmr::shell::webkit_api().webkit_script_message_reply_return_error_message(__VA_ARGS__))
#define webkit_script_message_reply_return_value(...) (::qmr::shell::webkit_api().webkit_script_message_reply_return_value(__VA_ARGS__))
#define webkit_script_message_reply_unref(...) (::qmr::shell::webkit_api().webkit_script_message_reply_unref(__VA_ARGS__))
#define webkit_security_manager_register_uri_scheme_as_display_isolated(...) (::qmr::shell::webkit_api().webkit_security_manager_register_uri_scheme_as_display_isolated(__VA_ARGS__))
#define webkit_security_manager_register_uri_scheme_as_secure(...) (::qmr::shell::webkit_api().webkit_security_manager_register_uri_scheme_as_secure(__VA_ARGS__))
#define webkit_settings_get_all_features(...) (::qmr::shell::webkit_api().webkit_settings_get_all_features(__VA_ARGS__))
#define webkit_settings_set_feature_enabled(...) (::qmr::shell::webkit_api().webkit_settings_set_feature_enabled(__VA_ARGS__))
#define webkit_uri_request_get_uri(...) (::qmr::shell::webkit_api().webkit_uri_request_get_uri(__VA_ARGS__))
#define webkit_uri_scheme_request_finish_with_response(...) (::qmr::shell::webkit_api().webkit_uri_scheme_request_finish_with_response(__VA_ARGS__))
#define webkit_uri_scheme_request_get_uri(...) (::qmr::shell::webkit_api().webkit_uri_scheme_request_get_uri(__VA_ARGS__))
#define webkit_uri_scheme_response_new(...) (::qmr::shell::webkit_api().webkit_uri_scheme_response_new(__VA_ARGS__))
#define webkit_uri_scheme_response_set_content_type(...) (::qmr::shell::webkit_api().webkit_uri_scheme_response_set_content_type(__VA_ARGS__))
#define webkit_uri_scheme_response_set_http_headers(...) (::qmr::shell::webkit_api().webkit_uri_scheme_response_set_http_headers(__VA_ARGS__))
#define webkit_uri_scheme_response_set_status(...) (::qmr::shell::webkit_api().webkit_uri_scheme_response_set_status(__VA_ARGS__))
#define webkit_user_content_manager_add_script(...) (::qmr::shell::webkit_api().webkit_user_content_manager_add_script(__VA_ARGS__))
#define webkit_user_content_manager_new(...) (::qmr::shell::webkit_api().webkit_user_content_manager_new(__VA_ARGS__))
#define webkit_user_content_manager_register_script_message_handler_with_reply(...) (::qmr::shell::webkit_api().webkit_user_content_manager_register_script_message_handler_with_reply(__VA_ARGS__))
#define webkit_user_script_new(...) (::qmr::shell::webkit_api().webkit_user_script_new(__VA_ARGS__))
// Frees a user script through the table. A unique_ptr over WebKitUserScript can use
// WebKitFree<&WebKitApi::webkit_user_script_unref>.
#define webkit_user_script_unref(...) (::qmr::shell::webkit_api().webkit_user_script_unref(__VA_ARGS__))
#define webkit_web_context_get_security_manager(...) (::qmr::shell::webkit_api().webkit_web_context_get_security_manager(__VA_ARGS__))
#define webkit_web_context_new_with_website_data_manager(...) (::qmr::shell::webkit_api().webkit_web_context_new_with_website_data_manager(__VA_ARGS__))
#define webkit_web_context_register_uri_scheme(...) (::qmr::shell::webkit_api().webkit_web_context_register_uri_scheme(__VA_ARGS__))
#define webkit_web_view_call_async_javascript_function(...) (::qmr::shell::webkit_api().webkit_web_view_call_async_javascript_function(__VA_ARGS__))
#define webkit_web_view_get_settings(...) (::qmr::shell::webkit_api().webkit_web_view_get_settings(__VA_ARGS__))
// Both g_object_new for a web view and WEBKIT_TYPE_WEB_VIEW expand to this call. Each such use
// goes through the table, so the GType is available only after load_webkit() has succeeded.
#define webkit_web_view_get_type(...) (::qmr::shell::webkit_api().webkit_web_view_get_type(__VA_ARGS__))
#define webkit_web_view_get_uri(...) (::qmr::shell::webkit_api().webkit_web_view_get_uri(__VA_ARGS__))
#define webkit_web_view_load_uri(...) (::qmr::shell::webkit_api().webkit_web_view_load_uri(__VA_ARGS__))
#define webkit_web_view_set_background_color(...) (::qmr::shell::webkit_api().webkit_web_view_set_background_color(__VA_ARGS__))
#define webkit_website_data_manager_get_cookie_manager(...) (::qmr::shell::webkit_api().webkit_website_data_manager_get_cookie_manager(__VA_ARGS__))
// The last define ends the list. Every entry of QMR_WEBKIT_FUNCTIONS from jsc_context_get_type
// through webkit_website_data_manager_new has its own define above.
#define webkit_website_data_manager_new(...) (::qmr::shell::webkit_api().webkit_website_data_manager_new(__VA_ARGS__))
// clang-format on
