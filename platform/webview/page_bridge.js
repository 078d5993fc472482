// The page bridge: the script the shell puts into every frame at document
// start (platform/webview/ipc_page_bridge.cpp). Built into the shell by
// tools/pagegen; each "@NAME@" mark is replaced there by the constant of the
// native side's one definition (platform/app/bridge_names.hpp and the
// transport's), so the two sides never disagree.
(function () {
  'use strict';
  var G = globalThis;
  var NAME = "@BRIDGE_GLOBAL@";
  var INVOKE = "@BRIDGE_INVOKE@";
  var BASE = "@IPC_BASE@";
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
  var persistedOf = G.PageTransitionEvent ?
      getter(PageTransitionEvent.prototype, 'persisted') : null;
  var perf = G.performance;
  var perfNow = Performance.prototype.now;
  var PARTS_TYPE = "@PARTS_TYPE@";
  // Plain arrays of at least this many elements, all integers 0 to 255, go
  // as bytes too: the native side reads both forms alike.
  var PLAIN_BYTES_MIN = 1024;
  var MAX_DEPTH = 64;
  // A byte body larger than this goes in pieces of this size, one request
  // after the other: the engine holds about twice a request's body for as
  // long as it carries it, so a large call costs twice a piece, not twice
  // itself.
  var PIECE_BYTES = @PIECE_BYTES@;
  // The most calls in pieces this bridge has open at once; the rest wait
  // their turn here (the shell refuses a page more than a few).
  var OPEN_PIECE_CALLS = @OPEN_PIECE_CALLS@;
  // The request-body limit: a larger body is refused here as the shell would.
  var MAX_BODY = @MAX_BODY@;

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

  // This bridge's identity, issued by the native side when the bridge first
  // calls: every call it sends carries it and a number counted up from 1, so
  // that the native side knows a call sent again.
  var PAGE = null;
  var asking = null;
  var calls = 0;
  // A response with this status was let go unanswered: the call is sent again.
  var SEND_AGAIN = @SEND_AGAIN@;
  // A response with this status says the identity is not known: nothing ran.
  var GONE = @GONE@;
  var RETRY_FIRST_MS = 10;
  var RETRY_MAX_MS = 200;
  // A call whose requests have failed for this long gives up: the native side
  // keeps an answer no longer than this.
  var RESEND_FOR_MS = @RESEND_FOR_MS@;
  var ACKS_PER_REQUEST = @ACKS_PER_REQUEST@;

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
  // (to the command last answered, which admitted this page before). Numbers
  // whose request failed on its way are put back and go again; each belongs
  // to the identity it was answered under.
  var acks = [];
  var ackPage = null;
  var ackCommand = '';
  var acksQueued = false;
  var acksWait = 0;
  // Takes up to ACKS_PER_REQUEST numbers of `page`: [query text, numbers].
  function takeAcks(page) {
    if (!acks.length || page !== ackPage) return ['', []];
    var n = acks.length < ACKS_PER_REQUEST ? acks.length : ACKS_PER_REQUEST;
    var taken = [], rest = [];
    for (var i = 0; i < acks.length; i++) {
      if (i < n) taken[taken.length] = acks[i];
      else rest[rest.length] = acks[i];
    }
    acks = rest;
    var out = '&ack=';
    for (var k = 0; k < taken.length; k++) out += (k ? ',' : '') + taken[k];
    return [out, taken];
  }
  function putBackAcks(page, taken) {
    if (page !== ackPage) return;
    for (var i = 0; i < taken.length; i++) acks[acks.length] = taken[i];
    queueAcks();
  }
  function queueAcks() {
    if (acksQueued || !acks.length) return;
    acksQueued = true;
    apply(setTimer, G, [sendAcks, acksWait]);
  }
  function sendAcks() {
    acksQueued = false;
    var page = ackPage;
    while (acks.length && page === PAGE) sendAckRequest(page, takeAcks(page));
  }
  function sendAckRequest(page, taken) {
    apply(fetchFn, G, [BASE + encode(ackCommand) + '?page=' + page + taken[0],
                       { __proto__: null, method: 'POST', cache: 'no-store',
                         credentials: 'omit' }])
        .then(function (r) {
          acksWait = 0;
          // Refused (the page's identity went, or the command's grant):
          // nothing is kept for it any more, or it goes with a call.
          if (apply(statusOf, r, []) === SEND_AGAIN) putBackAcks(page, taken[1]);
        }, function () {
          // Failed on its way (a pending navigation): sent again later.
          acksWait = acksWait ? (acksWait * 2 < RETRY_MAX_MS ? acksWait * 2 : RETRY_MAX_MS)
                              : RETRY_FIRST_MS;
          putBackAcks(page, taken[1]);
        });
  }
  function acknowledge(cmd, page, number) {
    if (page !== ackPage) {
      acks = [];
      ackPage = page;
    }
    acks[acks.length] = number;
    ackCommand = cmd;
    queueAcks();
  }
  // The page's document is going: its identity is let go, with what it still
  // had to acknowledge. A page back from the back-forward cache is the same
  // document: it takes a new identity then, and calls it made before it went
  // stay dropped, since they may have run.
  apply(addListener, G, ['pagehide', function () {
    var page = PAGE;
    PAGE = null;
    if (!page || !ackCommand) return;
    var taken = takeAcks(page);
    apply(fetchFn, G, [BASE + encode(ackCommand) + '?page=' + page + taken[0] + '&left=1',
                       { __proto__: null, method: 'POST', cache: 'no-store',
                         credentials: 'omit', keepalive: true }])
        .then(null, function () {});
  }, true]);
  if (persistedOf) {
    apply(addListener, G, ['pageshow', function (e) {
      if (apply(persistedOf, e, [])) PAGE = null;
    }, true]);
  }

  // Sends one request of a call until it reaches the native side: while the
  // engine fails it (a pending navigation) or the native side lets it go
  // unanswered, it goes again, for up to RESEND_FOR_MS. `address(query)` is
  // the request's address with the acknowledgements `query` added. Gives the
  // response, whether its answer has parts, and the answer's bytes or text.
  // The fourth is true when a request failed on its way, so that it may have
  // reached the native side unseen.
  async function exchange(cmd, address, init, page) {
    var wait = 0, since = -1, failure = null, uncertain = false;
    for (;;) {
      var taken = takeAcks(page);
      var response = null, answer;
      failure = null;
      try {
        response = await apply(fetchFn, G, [address(taken[0]), init]);
      } catch (e) {
        if (!(e instanceof TypeErrorType) || refusedByPolicy)
          throw 'command "' + cmd + '" could not reach the native side: ' + text(e);
        failure = e;
        uncertain = true;
        putBackAcks(page, taken[1]);
      }
      if (response && apply(statusOf, response, []) !== SEND_AGAIN) {
        try {
          var parts = apply(headerValue, apply(headersOf, response, []), ['Content-Type']) ===
              PARTS_TYPE;
          answer = parts ? await apply(readBuffer, response, []) : await apply(readText, response, []);
          return [response, parts, answer, uncertain];
        } catch (e) {
          // An answer cut off on its way is asked for again the same way.
          if (!(e instanceof TypeErrorType))
            throw 'command "' + cmd + '" received an unreadable answer: ' + text(e);
          failure = e;
          uncertain = true;
        }
      }
      var at = apply(perfNow, perf, []);
      if (since < 0) since = at;
      if (at - since >= RESEND_FOR_MS)
        throw 'command "' + cmd + '" could not reach the native side: its requests failed for ' +
            (RESEND_FOR_MS / 1000) + ' seconds' + (failure ? ' (' + text(failure) + ')' : '');
      wait = wait ? (wait * 2 < RETRY_MAX_MS ? wait * 2 : RETRY_MAX_MS) : RETRY_FIRST_MS;
      await pause(wait);
      if (refusedByPolicy)
        throw 'command "' + cmd + '" could not reach the native side: ' + text(failure);
    }
  }

  // The bridge's identity, asked for when it first calls.
  async function askIdentity(cmd) {
    var got = await exchange(cmd, function () { return BASE + encode(cmd) + '?page=new'; },
                             { __proto__: null, method: 'POST', cache: 'no-store',
                               credentials: 'omit' }, null);
    var value;
    try {
      value = parseJson(got[2]);
    } catch (e) {
      throw 'command "' + cmd + '" received an unreadable answer: ' + text(e);
    }
    if (!apply(isOk, got[0], [])) throw value;
    if (!PAGE) {
      PAGE = value;
      calls = 0;
    }
    return PAGE;
  }
  // One request at a time asks; the others wait for it. Its refusal (the
  // grant of its command) is its own: the others then ask with theirs.
  async function identity(cmd) {
    while (!PAGE) {
      var mine = !asking;
      if (mine) {
        asking = askIdentity(cmd);
        var done = function () { asking = null; };
        asking.then(done, done);
      }
      try {
        await asking;
      } catch (e) {
        if (mine) throw e;
      }
    }
    return PAGE;
  }

  // Turns for calls in pieces: a call waits until fewer than
  // OPEN_PIECE_CALLS are open, and hands its turn on when it ends.
  var piecesOpen = 0;
  var pieceTurns = [];
  function pieceTurn() {
    if (piecesOpen < OPEN_PIECE_CALLS) {
      piecesOpen++;
      return null;
    }
    return new PromiseType(function (go) { pieceTurns[pieceTurns.length] = go; });
  }
  function pieceTurnDone() {
    if (pieceTurns.length) {
      var next = pieceTurns[0];
      var rest = [];
      for (var i = 1; i < pieceTurns.length; i++) rest[rest.length] = pieceTurns[i];
      pieceTurns = rest;
      next();
    } else {
      piecesOpen--;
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
    var whole = typeof body === 'string' ? null : body;
    if (whole && whole.length > MAX_BODY)
      throw 'invalid arguments of command ' + stringify(cmd) +
          ': the request body is larger than the limit of ' + MAX_BODY + ' bytes';
    var pieces = whole && whole.length > PIECE_BYTES ?
        ((whole.length + PIECE_BYTES - 1) / PIECE_BYTES) | 0 : 1;
    if (pieces > 1) {
      var turn = pieceTurn();
      if (turn) await turn;
      try {
        return await send(cmd, address, init, whole, pieces);
      } finally {
        pieceTurnDone();
      }
    }
    return await send(cmd, address, init, whole, pieces);
  }

  async function send(cmd, address, init, whole, pieces) {
    for (var fresh = 0;; fresh++) {
      var page = PAGE || await identity(cmd);
      var number = ++calls;
      var base = address + '?page=' + page + '&call=' + number;
      var attempt = 0, uncertain = false;
      var got, piece;
      for (piece = 0; piece < pieces; piece++) {
        var target = base;
        if (pieces > 1) {
          // The body is the bridge's own array, from offset 0.
          var from = piece * PIECE_BYTES;
          var to = from + PIECE_BYTES < whole.length ? from + PIECE_BYTES : whole.length;
          init.body = new Uint8ArrayType(apply(viewOf.typed[0], whole, []), from, to - from);
          target += '&piece=' + piece + '&pieces=' + pieces;
        }
        got = await exchange(cmd, function (acksQuery) {
          return target + '&try=' + (++attempt) + acksQuery;
        }, init, page);
        if (got[3]) uncertain = true;
        // A piece read whole is answered null: the next goes. The call's
        // answer comes with the last piece, or with an earlier one when the
        // call failed on the way.
        if (piece + 1 < pieces && !got[1] && apply(isOk, got[0], [])) continue;
        break;
      }
      var gone = apply(statusOf, got[0], []) === GONE;
      // The native side no longer knows this identity (it lets the least
      // recently used go when a page makes very many) and ran nothing of the
      // call: when no request of it can have gone unseen, it goes again
      // under a new identity.
      if (gone && piece === 0 && !uncertain && fresh < 2) {
        if (PAGE === page) PAGE = null;
        continue;
      }
      if (!gone) acknowledge(cmd, page, number);
      var value;
      try {
        value = got[1] ? fromParts(got[2]) : parseJson(got[2]);
      } catch (e) {
        throw 'command "' + cmd + '" received an unreadable answer: ' + text(e);
      }
      if (apply(isOk, got[0], [])) return value;
      throw value;
    }
  }

  var bridge = Object.create(null);
  defineProperty(bridge, INVOKE, { value: freeze(invoke), enumerable: true });
  defineProperty(G, NAME, { value: freeze(bridge) });
})();
