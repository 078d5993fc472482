// The page bridge: the script put into every frame at document start.
//
// It takes what it needs from the page's built-ins before any page script
// runs, so a page that later replaces `fetch`, `JSON` or `Response` methods
// does not change what the bridge sends or reads. The global and its
// `invoke` can be neither replaced nor reconfigured. None of this is a
// security boundary (the native side trusts nothing the page sends); it keeps
// the bridge working for pages that patch their globals.

#include <string>

#include "platform/app/bridge_names.hpp"
#include "platform/webview/ipc_transport.hpp"

namespace webshell::webview {

namespace {

constexpr std::string_view script_head = R"JS((function () {
  'use strict';
  var G = globalThis;
  var NAME = ")JS";

constexpr std::string_view script_invoke = R"JS(";
  var INVOKE = ")JS";

constexpr std::string_view script_base = R"JS(";
  var BASE = ")JS";

constexpr std::string_view script_tail = R"JS(";
  if (Object.getOwnPropertyDescriptor(G, NAME)) return;
  var apply = Reflect.apply;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var fetchFn = G.fetch;
  var stringify = JSON.stringify;
  var readJson = Response.prototype.json;
  var isOk = Object.getOwnPropertyDescriptor(Response.prototype, 'ok').get;
  var encode = encodeURIComponent;
  var isView = ArrayBuffer.isView;
  var ArrayBufferType = ArrayBuffer;
  var text = String;

  async function invoke(cmd, args) {
    if (typeof cmd !== 'string') throw 'the command name must be a string';
    var address;
    try {
      address = BASE + encode(cmd);
    } catch (e) {
      throw 'the command name is not valid Unicode';
    }
    var body, type;
    if (args instanceof ArrayBufferType || isView(args)) {
      body = args;
      type = 'application/octet-stream';
    } else {
      try {
        body = stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        throw 'the arguments of command "' + cmd + '" cannot be sent as JSON: ' + text(e);
      }
      if (typeof body !== 'string')
        throw 'the arguments of command "' + cmd + '" cannot be sent as JSON';
      type = 'application/json';
    }
    // Records without a prototype: nothing a page adds to Object.prototype
    // reaches the request's options.
    var init = {
      __proto__: null,
      method: 'POST',
      body: body,
      cache: 'no-store',
      credentials: 'omit',
      headers: { __proto__: null, 'Content-Type': type }
    };
    var response;
    try {
      response = await apply(fetchFn, G, [address, init]);
    } catch (e) {
      throw 'command "' + cmd + '" could not reach the native side: ' + text(e);
    }
    var value;
    try {
      value = await apply(readJson, response, []);
    } catch (e) {
      throw 'command "' + cmd + '" received an unreadable answer: ' + text(e);
    }
    if (apply(isOk, response, [])) return value;
    throw value;
  }

  var bridge = Object.create(null);
  defineProperty(bridge, INVOKE, { value: freeze(invoke), enumerable: true });
  defineProperty(G, NAME, { value: freeze(bridge) });
})();
)JS";

}  // namespace

const std::string& page_bridge_script() {
    static const std::string script = [] {
        std::string s;
        s += script_head;
        s += app::bridge_global;
        s += script_invoke;
        s += app::bridge_invoke;
        s += script_base;
        s += app::ipc_base;
        s += script_tail;
        return s;
    }();
    return script;
}

}  // namespace webshell::webview
