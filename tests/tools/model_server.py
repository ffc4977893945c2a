#!/usr/bin/python3
"""A scripted model server for driving the real codex and claude CLIs offline.

It listens on 127.0.0.1 (a free port chosen by the system), answers the streaming Responses API
(POST .../responses, codex) and the streaming Messages API (POST .../messages, claude) from a
script, logs every request it receives as one JSON line, and stops by itself after a bounded
number of requests or a bounded lifetime, whichever comes first.

Usage: model_server.py --script FILE --log FILE --port-file FILE [--max-requests N] [--lifetime S]

The script is a JSON object {"replies": [reply, ...]}. For each request the first reply not yet
used whose "when" text (optional) occurs in the request body is taken; a reply with "repeat": true
is never used up. Without a match the server answers a plain "OK" message. A reply is one of:
  {"text": "...", "usage": {...}}            an assistant message
  {"shell": "echo hi", "usage": {...}}       a shell command call (exec_command / Bash)
  {"status": 429, "body": {...}}             an HTTP error with a JSON body
  {"json": {...}}                            a plain JSON answer (status 200), e.g. for GET routes
  {"drop": true}                             a stream that breaks off before it completes
Usage numbers: {"input": 100, "cached": 20, "output": 5, "reasoning": 0, "cacheWrite": 0}.
Only loopback addresses are ever bound or contacted.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = {"count": 0, "used": set(), "seq": 0}
LOCK = threading.Lock()


def next_id(prefix):
    with LOCK:
        STATE["seq"] += 1
        return "%s_%04d" % (prefix, STATE["seq"])


def pick_reply(script, body_text, path):
    with LOCK:
        for index, reply in enumerate(script.get("replies", [])):
            if index in STATE["used"]:
                continue
            when = reply.get("when")
            if when is not None and when not in body_text:
                continue
            route = reply.get("path")
            if route is not None and route not in path:
                continue
            if not reply.get("repeat"):
                STATE["used"].add(index)
            return reply
    return {"text": "OK"}


def usage_numbers(reply):
    usage = reply.get("usage") or {}
    return (int(usage.get("input", 100)), int(usage.get("cached", 0)), int(usage.get("output", 5)),
            int(usage.get("reasoning", 0)), int(usage.get("cacheWrite", 0)))


def sse(event, data):
    return ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode("utf-8")


def responses_stream(reply, request):
    """The Responses API as codex reads it: output items, then response.completed."""
    inp, cached, out, reasoning, _ = usage_numbers(reply)
    response_id = next_id("resp")
    chunks = [sse("response.created", {"type": "response.created",
                                       "response": {"id": response_id}})]
    if "shell" in reply:
        args = json.dumps({"cmd": reply["shell"], "login": False})
        item = {"type": "function_call", "id": next_id("fc"), "call_id": next_id("call"),
                "name": "exec_command", "arguments": args}
    else:
        item = {"type": "message", "role": "assistant", "id": next_id("msg"),
                "content": [{"type": "output_text", "text": reply.get("text", "OK"),
                             "annotations": []}]}
    chunks.append(sse("response.output_item.done", {"type": "response.output_item.done",
                                                    "output_index": 0, "item": item}))
    chunks.append(sse("response.completed", {
        "type": "response.completed",
        "response": {"id": response_id, "model": request.get("model"),
                     "usage": {"input_tokens": inp,
                               "input_tokens_details": {"cached_tokens": cached},
                               "output_tokens": out,
                               "output_tokens_details": {"reasoning_tokens": reasoning},
                               "total_tokens": inp + out}}}))
    return chunks


def messages_stream(reply, request):
    """The Messages API as claude reads it: one content block, then the closing usage."""
    inp, cached, out, _, cache_write = usage_numbers(reply)
    message_id = next_id("msg")
    chunks = [sse("message_start", {"type": "message_start", "message": {
        "id": message_id, "type": "message", "role": "assistant",
        "model": request.get("model", "model"), "content": [], "stop_reason": None,
        "stop_sequence": None,
        "usage": {"input_tokens": inp, "cache_read_input_tokens": cached,
                  "cache_creation_input_tokens": cache_write, "output_tokens": 1}}})]
    if "shell" in reply:
        chunks.append(sse("content_block_start", {"type": "content_block_start", "index": 0,
                                                  "content_block": {"type": "tool_use",
                                                                    "id": next_id("toolu"),
                                                                    "name": "Bash", "input": {}}}))
        partial = json.dumps({"command": reply["shell"], "description": "Run the check"})
        chunks.append(sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                  "delta": {"type": "input_json_delta",
                                                            "partial_json": partial}}))
        stop_reason = "tool_use"
    else:
        chunks.append(sse("content_block_start", {"type": "content_block_start", "index": 0,
                                                  "content_block": {"type": "text", "text": ""}}))
        chunks.append(sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                  "delta": {"type": "text_delta",
                                                            "text": reply.get("text", "OK")}}))
        stop_reason = "end_turn"
    chunks.append(sse("content_block_stop", {"type": "content_block_stop", "index": 0}))
    chunks.append(sse("message_delta", {"type": "message_delta",
                                        "delta": {"stop_reason": stop_reason,
                                                  "stop_sequence": None},
                                        "usage": {"output_tokens": out}}))
    chunks.append(sse("message_stop", {"type": "message_stop"}))
    return chunks


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    script = {}
    log_path = ""
    max_requests = 200

    def log_message(self, *args):  # the request log below replaces the access log
        pass

    def record(self, body_text):
        entry = {"method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        try:
            entry["body"] = json.loads(body_text) if body_text else None
        except ValueError:
            entry["body"] = body_text
        with LOCK:
            STATE["count"] += 1
            count = STATE["count"]
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
        if count >= self.max_requests:
            threading.Thread(target=self.server.shutdown, daemon=True).start()

    def send_json(self, status, value):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body_text = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        self.record(body_text)
        try:
            request = json.loads(body_text) if body_text else {}
        except ValueError:
            request = {}
        path = self.path.split("?", 1)[0]
        reply = pick_reply(self.script, body_text, self.path)
        if "delayMs" in reply:
            time.sleep(reply["delayMs"] / 1000.0)
        if "status" in reply:
            self.send_json(int(reply["status"]), reply.get("body", {}))
            return
        if "json" in reply:
            self.send_json(200, reply["json"])
            return
        if self.command != "POST":
            self.send_json(404, {"error": {"message": "not found: " + path}})
            return
        if path.endswith("/responses"):
            chunks = responses_stream(reply, request)
        elif path.endswith("/messages"):
            chunks = messages_stream(reply, request)
        else:
            self.send_json(404, {"error": {"message": "not found: " + path}})
            return
        if reply.get("drop"):
            # Only the opening event, then the connection closes mid-stream.
            chunks = chunks[:1]
            self.close_connection = True
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("connection", "close")
            self.end_headers()
            self.wfile.write(chunks[0])
            return
        data = b"".join(chunks)
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = handle_any
    do_POST = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--max-requests", type=int, default=200)
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()

    with open(args.script, encoding="utf-8") as f:
        Handler.script = json.load(f)
    Handler.log_path = args.log
    Handler.max_requests = args.max_requests
    open(args.log, "a").close()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    # A forgotten server never outlives its bound.
    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
