/*
 * Builds the script text that gives a page its `window.__VORN_IPC__` object, by filling the
 * placeholders of one constant template. In the page, `invoke`, `listen` and `ready` all go
 * through `send`, which adds the token and posts the message to the native handler; the promise of
 * `invoke` then yields the `ok` value or throws the `err` one. Events travel the other way through
 * `__emitBatch`, which splits the joined strings and calls `deliver` for each pair. `ready` goes
 * out once per page, at the load event or earlier when the page calls it.
 */
#include "platform/shell_bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace vorn::platform {

namespace {

// @TOKEN@, @HANDLER@ and @NOT_JSON@ are replaced by JSON string literals,
// @HEARTBEAT@ by true or false.
// Answers are asked for as JSON text: one JSON.parse here is much cheaper than
// WebKit copying a large parsed value into the page.
constexpr std::string_view SCRIPT = R"JS((function () {
  "use strict";
  if (window.__VORN_IPC__) return;
  var token = @TOKEN@;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[@HANDLER@];
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var listeners = new Map();
  var nextId = 1;
  var readySent = false;

  function send(message) {
    message.token = token;
    return post(message);
  }

  function toBase64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function invoke(cmd, args) {
    var message = { kind: "invoke", cmd: String(cmd) };
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    if (args instanceof Uint8Array) message.bytes = toBase64(args);
    else message.args = args === undefined ? {} : args;
    message.answer = "text";
    return send(message).then(function (answer) {
      if (typeof answer === "string") {
        try {
          answer = JSON.parse(answer);
        } catch (e) {
          throw new Error(@NOT_JSON@);
        }
      }
      if (answer && Object.prototype.hasOwnProperty.call(answer, "ok")) return answer.ok;
      throw answer ? answer.err : "no answer";
    });
  }

  function listen(event, cb) {
    event = String(event);
    var id = nextId++;
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, cb);
    invoke("plugin:event|listen", { event: event, handler: id }).catch(function () {});
    return function () {
      var s = listeners.get(event);
      if (!s || !s.delete(id)) return;
      if (s.size === 0) listeners.delete(event);
      invoke("plugin:event|unlisten", { event: event, eventId: id }).catch(function () {});
    };
  }

  function ready() {
    if (readySent) return;
    readySent = true;
    send({ kind: "ready" }).catch(function () {});
  }

  // Calls every listener of the event; a listener that returns a promise
  // (a view still taking the payload in) is collected in `waits`.
  function deliver(event, payloadText, waits) {
    var set = listeners.get(event);
    if (!set) return;
    var payload = JSON.parse(payloadText);
    Array.from(set.values()).forEach(function (cb) {
      try {
        var r = cb(payload, event);
        if (waits && r && typeof r.then === "function") waits.push(r);
      } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  // The shell hands events over in batches, in the order they were sent: the
  // names and the payloads' JSON texts, each list joined by U+0001.
  // The answer settles once every listener has taken its payload in, so the
  // shell sends no more than the page keeps up with; a listener that never
  // settles holds it up for SETTLE_MAX_MS at most.
  var SETTLE_MAX_MS = 5000;
  function deliverBatch(eventsText, payloadsText) {
    var events = String(eventsText).split("\u0001");
    var payloads = String(payloadsText).split("\u0001");
    var waits = [];
    for (var i = 0; i < events.length && i < payloads.length; i++) {
      try { deliver(events[i], payloads[i], waits); } catch (e) { (function (x) { setTimeout(function () { throw x; }); })(e); }
    }
    if (!waits.length) return null;
    var timer;
    return Promise.race([
      Promise.all(waits),
      new Promise(function (resolve) { timer = setTimeout(resolve, SETTLE_MAX_MS); })
    ]).then(function () { clearTimeout(timer); return null; }, function () { clearTimeout(timer); return null; });
  }

  var api = { invoke: invoke, listen: listen, ready: ready, __emit: deliver, __emitBatch: deliverBatch };
  if (@HEARTBEAT@) {
    // Runs with automation only: the loop's heartbeat for tests and benchmarks.
    api.heartbeat = function (reset) {
      return send({ kind: "heartbeat", reset: !!reset, answer: "text" }).then(function (answer) {
        return JSON.parse(answer).ok;
      });
    };
  }
  Object.defineProperty(window, "__VORN_IPC__", {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: false
  });
  window.addEventListener("load", ready);
})();
)JS";

// Goes on searching behind the inserted text, so a replacement that itself holds `what` is not
// replaced again. With "a@X@b", "@X@" and "1", the match at 1 gives "a1b" and the search resumes
// at 2. `what` must not be empty: an empty text is found at every position and the loop would not
// end.
void replace_all(std::string& s, std::string_view what, const std::string& with) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

}  // namespace

std::string bridge_script(std::string_view token, bool with_heartbeat) {
  std::string s(SCRIPT);
  // Goes in as a bare word because it stands as an `if` condition; in quotes, "false" would count
  // as true in JavaScript.
  replace_all(s, "@HEARTBEAT@", with_heartbeat ? "true" : "false");
  // dump() writes the quotes and escapes too, so the token ab becomes "ab" and the template needs
  // no quotes around its placeholders. The value stays one literal whatever quotes or backslashes
  // it holds.
  replace_all(s, "@TOKEN@", nlohmann::json(std::string(token)).dump());
  replace_all(s, "@HANDLER@", nlohmann::json(std::string(IPC_HANDLER_NAME)).dump());
  // The shell answers with the same text when it cannot build a value, so a caller sees one
  // message whichever side fails to read the answer.
  replace_all(s, "@NOT_JSON@", nlohmann::json(std::string(NOT_JSON_TEXT)).dump());
  return s;
}

}  // namespace vorn::platform
