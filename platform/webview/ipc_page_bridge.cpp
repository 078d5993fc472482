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

constexpr std::string_view kScriptHead = R"JS((function () {
  'use strict';
  var G = globalThis;
  var NAME = ")JS";

constexpr std::string_view kScriptInvoke = R"JS(";
  var INVOKE = ")JS";

constexpr std::string_view kScriptBase = R"JS(";
  var BASE = ")JS";

constexpr std::string_view kScriptTail = R"JS(";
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
  var isArray = Array.isArray;
  var keysOf = Object.keys;
  var MapType = Map;
  var mapGet = Map.prototype.get;
  var mapSet = Map.prototype.set;
  var Uint8ArrayType = Uint8Array;
  var DataViewType = DataView;
  var getter = function (proto, name) {
    return Object.getOwnPropertyDescriptor(proto, name).get;
  };
  var typedProto = Object.getPrototypeOf(Uint8Array.prototype);
  var viewOf = {
    typed: [getter(typedProto, 'buffer'), getter(typedProto, 'byteOffset'),
            getter(typedProto, 'byteLength')],
    data: [getter(DataView.prototype, 'buffer'), getter(DataView.prototype, 'byteOffset'),
           getter(DataView.prototype, 'byteLength')]
  };
  var setBytes = typedProto.set;
  var encodeUtf8 = TextEncoder.prototype.encode;
  var encoder = new TextEncoder();
  var decodeUtf8 = TextDecoder.prototype.decode;
  var decoder = new TextDecoder();
  var parseJson = JSON.parse;
  var ArrayType = Array;
  var readBuffer = Response.prototype.arrayBuffer;
  var headersOf = getter(Response.prototype, 'headers');
  var headerValue = Headers.prototype.get;
  var statusOf = getter(Response.prototype, 'status');
  var readText = Response.prototype.text;
  var setTimer = G.setTimeout;
  var PromiseType = Promise;
  var TypeErrorType = TypeError;
  var addListener = EventTarget.prototype.addEventListener;
  var blockedUriOf = G.SecurityPolicyViolationEvent ?
      getter(SecurityPolicyViolationEvent.prototype, 'blockedURI') : null;
  var startsWith = String.prototype.startsWith;
  var randomFill = Crypto.prototype.getRandomValues;
  var persistedOf = G.PageTransitionEvent ?
      getter(PageTransitionEvent.prototype, 'persisted') : null;
  var cryptoObject = G.crypto;
  var PARTS_TYPE = ")JS";

constexpr std::string_view kScriptParts = R"JS(";
  // Plain arrays of at least this many elements, all integers 0 to 255, go
  // as bytes too: the native side reads both forms alike.
  var PLAIN_BYTES_MIN = 1024;
  var MAX_DEPTH = 64;
  // A byte body larger than this goes in pieces of this size, one request
  // after the other: the engine holds about twice a request's body for as
  // long as it carries it, so a large call costs twice a piece, not twice
  // itself.
  var PIECE_BYTES = 2 * 1024 * 1024;

  // The bytes of an ArrayBuffer, typed array or DataView, or null.
  function bytesOf(v) {
    if (v instanceof ArrayBufferType) return new Uint8ArrayType(v);
    if (!isView(v)) return null;
    var g = v instanceof DataViewType ? viewOf.data : viewOf.typed;
    return new Uint8ArrayType(apply(g[0], v, []), apply(g[1], v, []), apply(g[2], v, []));
  }

  // A long plain array of bytes as a Uint8Array, or null.
  function plainBytes(v) {
    var n = v.length;
    if (n < PLAIN_BYTES_MIN || typeof v.toJSON === 'function') return null;
    var out = new Uint8ArrayType(n);
    for (var i = 0; i < n; i++) {
      var e = v[i];
      if (typeof e !== 'number' || (e & 255) !== e) return null;
      out[i] = e;
    }
    return out;
  }

  // Finds the values to send as bytes; true when there may be one (what a
  // toJSON gives is known only when the arguments are written).
  function scan(v, found, depth) {
    if (v === null || typeof v !== 'object' || depth > MAX_DEPTH) return false;
    if (typeof v.toJSON === 'function') return true;
    var bytes = bytesOf(v);
    if (!bytes && isArray(v)) bytes = plainBytes(v);
    if (bytes) {
      apply(mapSet, found, [v, bytes]);
      return true;
    }
    var any = false;
    if (isArray(v)) {
      for (var i = 0; i < v.length; i++) if (scan(v[i], found, depth + 1)) any = true;
    } else {
      var keys = keysOf(v);
      for (var j = 0; j < keys.length; j++) if (scan(v[keys[j]], found, depth + 1)) any = true;
    }
    return any;
  }

  // An answer sent with parts: the value of its header with each part, as an
  // array of numbers, in its place.
  function fromParts(buffer) {
    var all = new Uint8ArrayType(buffer);
    var line = -1;
    for (var i = 0; i < all.length && i < 12; i++) {
      if (all[i] === 10) { line = i; break; }
    }
    if (line < 1) throw 'the header length is missing';
    var size = 0;
    for (var j = 0; j < line; j++) size = size * 10 + (all[j] - 48);
    var header = parseJson(apply(decodeUtf8, decoder, [new Uint8ArrayType(buffer, line + 1, size)]));
    var holder = { __proto__: null, v: header[0] };
    var meta = header[1];
    var at = line + 1 + size;
    for (var k = 0; k < meta.length; k++) {
      var path = meta[k][0], n = meta[k][1];
      if (at + n > all.length) throw 'a part is cut short';
      var out = new ArrayType(n);
      for (var b = 0; b < n; b++) out[b] = all[at + b];
      at += n;
      var parent = holder, key = 'v';
      for (var p = 0; p < path.length; p++) {
        parent = parent[key];
        key = path[p];
      }
      parent[key] = out;
    }
    return holder.v;
  }

  // The parts body: the arguments as JSON with null in place of each byte
  // value, where each goes and its size, then the bytes.
  function partsBody(args, found) {
    var paths = new MapType();
    var meta = [], parts = [];
    var first = true;
    var argsText = stringify(args, function (key, value) {
      // The first call is for the arguments themselves; every other one is
      // for a member or element of a holder seen before.
      var path = null;
      if (first) {
        first = false;
        path = [];
      } else {
        var base = apply(mapGet, paths, [this]);
        if (base) path = base.concat([isArray(this) ? +key : key]);
      }
      if (value !== null && typeof value === 'object' && path) {
        var bytes = apply(mapGet, found, [value]) || bytesOf(value);
        if (bytes) {
          meta[meta.length] = [path, bytes.length];
          parts[parts.length] = bytes;
          return null;
        }
        apply(mapSet, paths, [value, path]);
      }
      return value;
    });
    var header = apply(encodeUtf8, encoder, ['[' + argsText + ',' + stringify(meta) + ']']);
    var line = apply(encodeUtf8, encoder, [text(header.length) + '\n']);
    var total = line.length + header.length;
    for (var i = 0; i < parts.length; i++) total += parts[i].length;
    var out = new Uint8ArrayType(total);
    apply(setBytes, out, [line, 0]);
    apply(setBytes, out, [header, line.length]);
    var at = line.length + header.length;
    for (var k = 0; k < parts.length; k++) {
      apply(setBytes, out, [parts[k], at]);
      at += parts[k].length;
    }
    return out;
  }

  // This bridge's identity: every call it sends carries it and a number
  // counted up from 1, so that the native side knows a call sent again.
  function newIdentity() {
    var bytes = new Uint8ArrayType(16);
    apply(randomFill, cryptoObject, [bytes]);
    var hex = '0123456789abcdef', out = '';
    for (var i = 0; i < bytes.length; i++) out += hex[bytes[i] >> 4] + hex[bytes[i] & 15];
    return out;
  }
  var PAGE = newIdentity();
  // The native side forgets a page once the view has gone on to another, and
  // drops whatever still comes under its identity. A page that comes back
  // from the back-forward cache is the same document: it takes a new identity,
  // and calls it made before it went stay dropped, since they may have run.
  if (persistedOf) {
    apply(addListener, G, ['pageshow', function (e) {
      if (apply(persistedOf, e, [])) PAGE = newIdentity();
    }, true]);
  }
  var calls = 0;
  // A response with this status was let go unanswered: the call is sent again.
  var SEND_AGAIN = 503;
  var RETRY_FIRST_MS = 10;
  var RETRY_MAX_MS = 200;
  var ACKS_PER_REQUEST = 256;

  // The page's policy refusing the endpoint fails a request for good; any
  // other failure of a request (a pending navigation fails them all) passes.
  var refusedByPolicy = false;
  if (blockedUriOf) {
    apply(addListener, G, ['securitypolicyviolation', function (e) {
      var uri = apply(blockedUriOf, e, []);
      if (typeof uri === 'string' && apply(startsWith, uri, ['ipc'])) refusedByPolicy = true;
    }, true]);
  }

  // Numbers of calls whose answer the page has: the native side may let go
  // of those answers. They go with the next call, or on their own soon after
  // (to the command last answered, which admitted this page before).
  var acks = [];
  var ackCommand = '';
  var acksQueued = false;
  function takeAcks() {
    if (!acks.length) return '';
    var n = acks.length < ACKS_PER_REQUEST ? acks.length : ACKS_PER_REQUEST;
    var out = '&ack=';
    for (var i = 0; i < n; i++) out += (i ? ',' : '') + acks[i];
    var rest = [];
    for (var j = n; j < acks.length; j++) rest[rest.length] = acks[j];
    acks = rest;
    return out;
  }
  function sendAcks() {
    acksQueued = false;
    while (acks.length) {
      var address = BASE + encode(ackCommand) + '?page=' + PAGE + takeAcks();
      apply(fetchFn, G, [address, { __proto__: null, method: 'POST', cache: 'no-store',
                                    credentials: 'omit' }])
          .then(null, function () {});
    }
  }
  function acknowledge(cmd, number) {
    acks[acks.length] = number;
    ackCommand = cmd;
    if (!acksQueued) {
      acksQueued = true;
      apply(setTimer, G, [sendAcks, 0]);
    }
  }
  function pause(ms) {
    return new PromiseType(function (resume) { apply(setTimer, G, [resume, ms]); });
  }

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
      // A copy: a call sent again sends the bytes it was made with.
      body = new Uint8ArrayType(bytesOf(args));
      type = 'application/octet-stream';
    } else {
      try {
        var found = new MapType();
        if (args !== undefined && args !== null && scan(args, found, 0)) {
          body = partsBody(args, found);
          type = PARTS_TYPE;
        } else {
          body = stringify(args === undefined || args === null ? {} : args);
          type = 'application/json';
        }
      } catch (e) {
        throw 'the arguments of command "' + cmd + '" cannot be sent as JSON: ' + text(e);
      }
      if (typeof body !== 'string' && type === 'application/json')
        throw 'the arguments of command "' + cmd + '" cannot be sent as JSON';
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
    var number = ++calls;
    address += '?page=' + PAGE + '&call=' + number;
    var whole = typeof body === 'string' ? null : body;
    var pieces = whole && whole.length > PIECE_BYTES ?
        ((whole.length + PIECE_BYTES - 1) / PIECE_BYTES) | 0 : 1;
    var response, parts, raw;
    for (var piece = 0; piece < pieces; piece++) {
      var target = address;
      if (pieces > 1) {
        // The body is the bridge's own array, from offset 0.
        var from = piece * PIECE_BYTES;
        var to = from + PIECE_BYTES < whole.length ? from + PIECE_BYTES : whole.length;
        init.body = new Uint8ArrayType(apply(viewOf.typed[0], whole, []), from, to - from);
        target += '&piece=' + piece + '&pieces=' + pieces;
      }
      var wait = 0;
      for (;;) {
        var failure = null;
        try {
          response = await apply(fetchFn, G, [target + takeAcks(), init]);
        } catch (e) {
          // The engine fails a page's requests while a navigation is pending:
          // the call goes again with the same number, and the native side
          // answers it from its first run.
          if (!(e instanceof TypeErrorType) || refusedByPolicy)
            throw 'command "' + cmd + '" could not reach the native side: ' + text(e);
          failure = e;
        }
        if (!failure && apply(statusOf, response, []) !== SEND_AGAIN) {
          try {
            parts = apply(headerValue, apply(headersOf, response, []), ['Content-Type']) ===
                PARTS_TYPE;
            raw = parts ? await apply(readBuffer, response, []) : await apply(readText, response, []);
            break;
          } catch (e) {
            // An answer cut off on its way is asked for again the same way.
            if (!(e instanceof TypeErrorType))
              throw 'command "' + cmd + '" received an unreadable answer: ' + text(e);
            failure = e;
          }
        }
        wait = wait ? (wait * 2 < RETRY_MAX_MS ? wait * 2 : RETRY_MAX_MS) : RETRY_FIRST_MS;
        await pause(wait);
        if (refusedByPolicy)
          throw 'command "' + cmd + '" could not reach the native side: ' + text(failure);
      }
      // A piece read whole is answered null: the next goes. The call's
      // answer comes with the last piece, or with an earlier one when the
      // call failed on the way.
      if (piece + 1 < pieces && !parts && apply(isOk, response, [])) continue;
      break;
    }
    acknowledge(cmd, number);
    var value;
    try {
      value = parts ? fromParts(raw) : parseJson(raw);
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
        s += kScriptHead;
        s += app::kBridgeGlobal;
        s += kScriptInvoke;
        s += app::kBridgeInvoke;
        s += kScriptBase;
        s += app::kIpcBase;
        s += kScriptTail;
        s += app::kPartsContentType;
        s += kScriptParts;
        return s;
    }();
    return script;
}

}  // namespace webshell::webview
