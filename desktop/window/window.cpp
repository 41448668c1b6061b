/*
 * Shows the interface in a WebKit view inside a GTK window and connects it to the dispatcher. The
 * page's files are served from the built-in assets under a scheme of their own, and script
 * messages become commands whose answers go back on the main thread. A separate thread polls the
 * service and, through on_main, updates the notification-area icon; that state decides whether
 * closing the window hides it or ends the program. Widgets are kept in one shared struct used on
 * the main thread, while the two atomics cross threads. GTK must be initialized, as
 * window_available does, before run_window.
 */
#include "window.hpp"

#include <cstdlib>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "headless.hpp"
#include "pipe_client.hpp"
#include "vd/web/assets.hpp"

namespace vd::desktop {

namespace {

// The scheme is spelled out again in start_page and in the prefix that on_decide_policy checks;
// all three must agree.
constexpr const char* scheme = "veldrin";
constexpr const char* start_page = "veldrin://app/index.html";

// Only the status thread writes it, only the window's close handler reads it.
std::atomic<bool> keep_in_tray{false};
// Stays 0 when the window is simply closed; request_window_exit sets it and run_window returns it.
std::atomic<int> exit_code{0};

// Filled by run_window and build_tray. The window pointer becomes null when the window is
// destroyed, so callbacks that may run later test it first. The dispatcher is only borrowed and
// must outlive the main loop.
struct App {
    Dispatcher* dispatcher = nullptr;
    GtkWidget* window = nullptr;
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* status_item = nullptr;
};
App app;

// Runs `fn` on the main thread.
template <class Fn>
void on_main(Fn fn) {
    // The callback runs after this function has returned, so it lives on the heap; GLib calls the
    // last function to delete it once the source is removed.
    auto* boxed = new Fn(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<Fn*>(p))();
            // Removing the source makes the callback run once.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<Fn*>(p); });
}

void show_main_window() {
    if (!app.window) return;
    // Three states are undone in turn: hidden, minimized, and behind other windows.
    gtk_widget_show(app.window);
    gtk_window_deiconify(GTK_WINDOW(app.window));
    gtk_window_present(GTK_WINDOW(app.window));
}

// --- the interface's files ---------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const web::Asset* asset = web::find_asset(path);
    // An unknown path and an asset that cannot be unpacked both end up empty here, and both are
    // answered as not found.
    auto bytes = asset ? web::decompress(*asset) : std::nullopt;
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no encontrado: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The GBytes uses the string's memory without copying it, so the string must stay alive until
    // WebKit has read the stream. Its free function deletes the string with the last reference.
    auto* owned = new std::string(std::move(*bytes));
    const auto size = static_cast<gint64>(owned->size());
    GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    // The stream holds its own reference to the bytes from here on.
    g_bytes_unref(gbytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    // Once headers are given WebKit reads the type from them, so it goes in
    // both; with nosniff a style sheet without it is refused.
    const std::string type(web::content_type(path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", web::content_security_policy("veldrin:").c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// --- the command bridge ------------------------------------------------------

// {"cmd":NAME,"args":{...}} from the page: answered with the line veldrin-invoke prints.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    // The answer may come after this handler has returned, so the reply and the page's context are
    // each held by a reference. The answer callback releases both, which means it must run exactly
    // once per message.
    webkit_script_message_reply_ref(reply);
    // The answer is made into a page value on the main thread, in the page's
    // own context: a JavaScript context belongs to its thread, and a fresh one
    // per answer would be a whole new engine.
    auto* page = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    auto answer = [reply, page](const CommandResult& result) {
        // The line is built on the answering thread; only the JavaScript value waits for the main
        // thread.
        on_main([reply, page, line = answer_line(result)] {
            JSCValue* value = jsc_value_new_string(page, line.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            g_object_unref(page);
            webkit_script_message_reply_unref(reply);
        });
    };
    // A message that is not an object leaves both values null and is answered as one without a
    // command name.
    JSCValue* cmd = jsc_value_is_object(message) ? jsc_value_object_get_property(message, "cmd") : nullptr;
    JSCValue* args = jsc_value_is_object(message) ? jsc_value_object_get_property(message, "args") : nullptr;
    if (!cmd || !jsc_value_is_string(cmd)) {
        answer(vd::fail(std::string("falta el nombre del comando (cmd)")));
    } else {
        char* name = jsc_value_to_string(cmd);
        // Missing arguments, or arguments that are not an object, become {} so that the command
        // still gets valid JSON.
        char* args_json = args && jsc_value_is_object(args) ? jsc_value_to_json(args, 0) : nullptr;
        const std::string command = name ? name : "";
        std::string text = args_json ? args_json : "{}";
        g_free(name);
        g_free(args_json);
        // A false result means the command name is unknown, and the page is then answered here so
        // that its call does not wait forever.
        if (!app.dispatcher->invoke(command, std::move(text), answer)) answer(vd::fail(unknown_command_text(command)));
    }
    if (cmd) g_object_unref(cmd);
    if (args) g_object_unref(args);
    // TRUE tells WebKit that the reply is handled here, even if it is sent later.
    return TRUE;
}

// Navigation stays inside the app's scheme; links open through the open_url command.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The slash at the end of the prefix matters: without it a host that merely begins with
        // "app" would pass.
        if (!uri || !g_str_has_prefix(uri, "veldrin://app/")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Other decisions, and navigation inside the app, are left to WebKit's default.
    return FALSE;
}

// Returning no view refuses a window that the page tries to open by script.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Whether a notification area really holds the icon: without one (many
// desktops have none) a hidden window could never be brought back.
bool icon_embedded() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return app.icon != nullptr && gtk_status_icon_is_embedded(app.icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// A close request hides the window while the icon shows a protection state.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
    // TRUE keeps GTK from destroying the window. FALSE lets it be destroyed, and the destroy
    // handler then ends the main loop.
    if (keep_in_tray.load() && icon_embedded()) {
        gtk_widget_hide(window);
        return TRUE;
    }
    return FALSE;
}

// --- the notification-area icon -------------------------------------------------

void build_tray() {
    GdkPixbuf* image = nullptr;
    if (const web::Asset* logo = web::find_asset("/images/logo.png")) {
        if (auto bytes = web::decompress(*logo)) {
            // The stream borrows the unpacked bytes without a free function, so the picture must
            // be loaded before bytes goes out of scope. A picture that cannot be read leaves image
            // null, and the themed icon is used instead.
            GInputStream* in = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
            image = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
            g_object_unref(in);
        }
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    app.icon = image ? gtk_status_icon_new_from_pixbuf(image) : gtk_status_icon_new_from_icon_name("security-high");
    if (image) g_object_unref(image);
    gtk_status_icon_set_tooltip_text(app.icon, "Veldrin");
    // The icon stays hidden until the first poll reports a state worth showing.
    gtk_status_icon_set_visible(app.icon, FALSE);
    app.menu = gtk_menu_new();
    app.status_item = gtk_menu_item_new_with_label("Veldrin");
    // The first entry only displays the status, so it cannot be chosen.
    gtk_widget_set_sensitive(app.status_item, FALSE);
    GtkWidget* open = gtk_menu_item_new_with_label("Abrir Veldrin");
    GtkWidget* quit = gtk_menu_item_new_with_label("Salir de Veldrin");
    for (GtkWidget* item : {app.status_item, open, quit}) gtk_menu_shell_append(GTK_MENU_SHELL(app.menu), item);
    gtk_widget_show_all(app.menu);
    g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { show_main_window(); }), nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { request_window_exit(0); }), nullptr);
    // A left click shows the window once the button is released (GTK's
    // "activate" fires on the press); only a right click opens the menu.
    g_signal_connect(app.icon, "button-release-event", G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer) {
                         if (event->button == GDK_BUTTON_PRIMARY) show_main_window();
                         return FALSE;
                     }),
                     nullptr);
    // A notification area that goes away while the icon is wanted takes the
    // only way back with it. (A hidden icon is no longer embedded either.)
    g_signal_connect(app.icon, "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {
                         // Acts only while the window is hidden; a visible window needs no way
                         // back.
                         if (keep_in_tray.load() && !icon_embedded() && app.window &&
                             !gtk_widget_get_visible(app.window))
                             show_main_window();
                     }),
                     nullptr);
    g_signal_connect(app.icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer) {
                         gtk_menu_popup(GTK_MENU(app.menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                                        button, time);
                     }),
                     nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

std::optional<std::string> tray_status_poll() {
    // This call waits for the service, so it runs on the status thread and not on the one that
    // draws the window. A failed call or a reply of another kind counts as no protection state.
    auto reply = call(ipc::Call{ipc::SecurityCall{ipc::SecurityCall::Status{}}});
    if (!reply) return std::nullopt;
    const auto* security = std::get_if<ipc::SecurityReply>(&reply->value);
    if (!security) return std::nullopt;
    const auto* status = std::get_if<ipc::SecurityStatus>(&security->value);
    return status ? tray_status_text(*status) : std::nullopt;
}

// Every 5 seconds after each answer: the icon follows the protection state;
// with none left and the window hidden, the program ends.
void tray_status_loop() {
    for (;;) {
        std::optional<std::string> text = tray_status_poll();
        // Stored before the widgets are updated, so a close request handled in between already
        // follows the new state.
        keep_in_tray.store(text.has_value());
        // The text is copied into the callback, because the loop's own variable may be gone by the
        // time the main thread runs it.
        on_main([text] {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_status_icon_set_visible(app.icon, text.has_value());
            // Without a text the old tooltip and label stay, unseen, on the hidden icon.
            if (text) {
                gtk_status_icon_set_tooltip_text(app.icon, ("Veldrin — " + *text).c_str());
                gtk_menu_item_set_label(GTK_MENU_ITEM(app.status_item), text->c_str());
            }
            G_GNUC_END_IGNORE_DEPRECATIONS
            if (!text && app.window && !gtk_widget_get_visible(app.window)) request_window_exit(0);
        });
        // The pause starts after the answer, so a slow service delays the next poll instead of
        // overlapping with it.
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
}

}  // namespace

std::optional<std::string> tray_status_text(const ipc::SecurityStatus& status) {
    // Only a running scan counts; every other scan state leaves the text to real-time protection
    // alone.
    const bool scanning = status.progress.state == ipc::ScanState::running;
    if (status.realtime_enabled) return scanning ? "Protección activa · analizando" : "Protección en tiempo real activa";
    if (scanning) return "Analizando el equipo";
    return std::nullopt;
}

// Initializes GTK as well as testing for a display, and returns false where gtk_init would end the
// program.
bool window_available() { return gtk_init_check(nullptr, nullptr); }

void request_window_exit(int code) {
    // The code is stored before the quit is queued, so run_window reads it once the loop ends.
    // Queuing also lets other threads call this.
    exit_code.store(code);
    on_main([] { gtk_main_quit(); });
}

int run_window(Dispatcher& dispatcher, WindowStart start) {
    app.dispatcher = &dispatcher;
    WebKitWebContext* context = webkit_web_context_get_default();
    // The scheme has to be known before the view loads start_page, which already uses it.
    webkit_web_context_register_uri_scheme(context, scheme, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    // Fonts and the module's style sheet load in CORS mode; without this the
    // page's own files count as another origin's and are refused.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message arrives without a listener. The
    // part after :: must equal the registered name.
    g_signal_connect(content, "script-message-with-reply-received::veldrin", G_CALLBACK(on_bridge_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "veldrin", nullptr);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The variable only has to exist; even an empty value turns the console output on.
    if (std::getenv("VELDRIN_WEB_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);

    app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(app.window), "Veldrin");
    gtk_window_set_default_size(GTK_WINDOW(app.window), 1280, 800);
    GdkGeometry limits{};
    limits.min_width = 1100;
    limits.min_height = 680;
    gtk_window_set_geometry_hints(GTK_WINDOW(app.window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(app.window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(app.window), view);
    g_signal_connect(app.window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(app.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         // Cleared first, so callbacks still waiting on the main thread see that
                         // the window is gone.
                         app.window = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start_page);
    gtk_widget_show_all(app.window);

    // The status callbacks use the icon and its menu entry without testing for null, so both must
    // exist before the main loop runs them.
    build_tray();
    // The loop has no end, so the thread is detached and never joined.
    std::thread(tray_status_loop).detach();
    if (start.on_shown) {
        // Connecting after the window was shown is early enough, because map-event is delivered by
        // the main loop, which has not started yet.
        auto* shown = new std::function<void()>(std::move(start.on_shown));
        g_signal_connect_data(app.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) {
                                  auto* fn = static_cast<std::function<void()>*>(p);
                                  // Showing the window again from the icon maps it again; swapping
                                  // the function for an empty one makes it run on the first map
                                  // only.
                                  if (*fn) std::exchange(*fn, nullptr)();
                                  return FALSE;
                              }),
                              shown, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
                              GConnectFlags(0));
    }
    const std::optional<std::string>& notice = start.notice;
    if (notice) {
        // The notice goes through "%s" so that a percent sign in it is not read as a format. The
        // dialog is shown without waiting for it, and its response signal destroys it.
        GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(app.window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                GTK_BUTTONS_CLOSE, "%s", notice->c_str());
        gtk_window_set_title(GTK_WINDOW(box), "Veldrin");
        g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(box);
    }
    // Runs until gtk_main_quit is called, either by the window's destroy handler or by
    // request_window_exit.
    gtk_main();
    return exit_code.load();
}

}  // namespace vd::desktop
