/*
 * Carries calls from the page to the launcher and events back to it. A message arrives in
 * on_message, which keeps the reply alive and passes the text to Bridge::handle; that runs a
 * window operation at once or hands the call to the dispatcher, whose answer returns through
 * post_to_ui. Both routes check the address of the view at the time of the call. WebEvents goes
 * the other way, turning each event into a script that calls the deliver function the injected
 * script defined.
 */
#include "launcher/shell/bridge.hpp"

#include "launcher/shell/answer.hpp"
#include "launcher/shell/grant.hpp"
#include "platform/ui_thread.hpp"

#include <algorithm>

namespace tovrin_launcher::shell {

using tovrin_platform::post_to_ui;

namespace {

using commands::Json;

// The same name is written out in the script below (messageHandlers.tovrin) and in the signal
// detail "::tovrin"; all three have to change together.
constexpr const char* kHandlerName = "tovrin";

// Runs before any script of the page, in the page's world. The host's answer is the JSON text of
// answer_json; a refusal of the host (a plain string) and a command's error ({kind, message}) both reject.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovrin;
  if (!handler || window.__TOVRIN_IPC__) return;
  const post = (cmd, args) =>
    handler.postMessage(JSON.stringify({ cmd, args: args ?? {} })).then((text) => {
      const answer = JSON.parse(text);
      if ('ok' in answer) return answer.ok;
      throw 'err' in answer ? answer.err : answer.rejected;
    });
  const listeners = new Map();
  let next = 1;
  const deliver = (event, payload) => {
    for (const listener of [...(listeners.get(event)?.values() ?? [])]) {
      try {
        listener({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };
  const bridge = {
    invoke: (cmd, args) => post(cmd, args),
    listen: (event, listener) =>
      post('plugin:event|listen', { event }).then(() => {
        const id = next++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, listener);
        return () => {
          if (listeners.get(event)?.delete(id)) post('plugin:event|unlisten', { event }).catch(() => {});
        };
      }),
    show: () => post('plugin:window|show'),
    minimize: () => post('plugin:window|minimize'),
    close: () => post('plugin:window|close'),
    startDragging: () => post('plugin:window|start_dragging'),
  };
  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__TOVRIN_IPC__', fixed(Object.freeze(bridge)));
  Object.defineProperty(window, '__TOVRIN_DELIVER__', fixed(deliver));
})();)JS";

std::string rejected(std::string text) {
    return answer_json(commands::Rejected{std::move(text)}).dump();
}

bool from_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

// The reply of one message, answered once, possibly later, on the UI thread.
struct PendingReply {
    // Both pointers are references this struct owns and its destructor releases; the caller passes
    // in references already taken.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    void answer(const std::string& text) const {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    // Shared because std::function copies its callable and the answer may come long after this
    // handler returns; the last copy to go releases the reply and the context.
    auto pending = std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    // A message that is not a string leaves this empty, which handle rejects as invalid JSON, so
    // the page still gets an answer.
    std::string text;
    if (jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw;
        g_free(raw);
    }
    bridge->handle(text, [pending](const std::string& answer) { pending->answer(answer); });
    // TRUE tells WebKit that the reply is taken care of, even if it comes later.
    return TRUE;
}

} // namespace

Bridge::Bridge(WebKitWebView* view, WindowControl& window)
    : view_(view), manager_(webkit_web_view_get_user_content_manager(view)), window_(window) {
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, script);
    // The content manager holds its own reference to the script.
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kHandlerName, nullptr);
    // `this` is the handler's data, so the bridge may not move, and its destructor has to
    // disconnect the signal.
    signal_ = g_signal_connect(manager_, "script-message-with-reply-received::tovrin", G_CALLBACK(on_message),
                               this);
}

Bridge::~Bridge() {
    g_signal_handler_disconnect(manager_, signal_);
    webkit_user_content_manager_unregister_script_message_handler(manager_, kHandlerName);
    // Clears every user script of the manager, not just the bridge's, so a script added by other
    // code goes too.
    webkit_user_content_manager_remove_all_scripts(manager_);
}

void Bridge::handle(std::string_view message, std::function<void(std::string)> reply) {
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // tests for.
    const Json call = Json::parse(message, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        return reply(rejected("a call is a JSON object with a \"cmd\" string"));
    }
    const std::string cmd = call["cmd"].get<std::string>();
    const Json args = call.contains("args") ? call["args"] : Json::object();
    // Names with the framework prefix end in this branch and never reach the dispatcher, even when
    // refused.
    if (is_framework_command(cmd)) {
        const auto command = granted(cmd);
        if (!command || !from_page(view_)) {
            return reply(rejected(not_allowed(cmd)));
        }
        switch (*command) {
        case FrameworkCommand::Show:
            window_.show();
            break;
        case FrameworkCommand::Minimize:
            window_.minimize();
            break;
        case FrameworkCommand::Close:
            window_.close();
            break;
        case FrameworkCommand::StartDragging:
            window_.start_dragging();
            break;
        case FrameworkCommand::ToggleMaximize:
            window_.toggle_maximize();
            break;
        case FrameworkCommand::Listen:
        case FrameworkCommand::Unlisten:
            // Every registered event reaches the page; the page keeps its own listeners.
            break;
        }
        // Window operations have no result, so the page's promise resolves with null: {"ok":null}.
        return reply(answer_json(commands::Ok{nullptr}).dump());
    }
    // A call from a foreign page gets the same answer as an unknown command.
    if (dispatcher_ == nullptr || !from_page(view_)) {
        return reply(rejected(commands::command_not_found(cmd)));
    }
    auto respond = [reply](commands::Answer answer) {
        // The answer becomes text on the thread that produced it, and just the finished string
        // crosses to the UI thread, where the reply belongs. The replace handler swaps invalid
        // UTF-8 for the replacement character; the default one would throw.
        post_to_ui([reply, text = answer_json(answer).dump(-1, ' ', false, Json::error_handler_t::replace)] {
            reply(text);
        });
    };
    // False leads to a reply here, so the dispatcher must not also call respond in that case: a
    // message is answered once.
    if (!dispatcher_->handle(cmd, args, respond)) {
        reply(rejected(commands::command_not_found(cmd)));
    }
}

WebEvents::WebEvents() {
    events::register_events(registry_);
}

void WebEvents::attach(WebKitWebView* view) {
    target_->view = view;
}

std::expected<void, std::string> WebEvents::emit(std::string_view name, std::string payload) {
    // Checks the name first, so the caller learns of an unregistered event at once. Success means
    // that the event was queued, not that the page received it.
    const auto names = registry_.names();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        return std::unexpected("event " + std::string(name) + " is not allowed");
    }
    // The name is quoted as JSON but the payload is pasted in as it is, so it must already be JSON
    // text: "progress" with {"n":1} ends in ("progress", {"n":1}). The && skips a page where the
    // bridge script did not define the function.
    std::string script =
        "window.__TOVRIN_DELIVER__ && window.__TOVRIN_DELIVER__(" + Json(name).dump() + ", " + payload + ");";
    // The task shares ownership of the target, so it may run after this object is gone. The view
    // is read when the task runs, which means that attach(nullptr) also drops events already
    // queued.
    post_to_ui([target = target_, script = std::move(script)] {
        if (target->view != nullptr) {
            webkit_web_view_evaluate_javascript(target->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
    });
    return {};
}

} // namespace tovrin_launcher::shell
