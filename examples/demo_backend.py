#!/usr/bin/env python3
"""A tiny backend for trying kova: answers every request with a small HTML
page that shows what arrived (method, path, query, headers, body) and a form
to send more. Listens on loopback only."""
import argparse
import html
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>kova demo backend</title></head>
<body>
<h1>kova demo backend</h1>
<table border="1" cellpadding="4">
<tr><th>Method</th><td>{method}</td></tr>
<tr><th>Path</th><td>{path}</td></tr>
<tr><th>Query</th><td>{query}</td></tr>
</table>
<h2>Headers</h2>
<pre>{headers}</pre>
<h2>Body</h2>
<pre>{body}</pre>
<h2>Send a form</h2>
<form method="post" action="/form">
<input type="text" name="name" value="">
<textarea name="comment"></textarea>
<button type="submit">Send</button>
</form>
</body></html>
"""

MAX_BODY = 10 * 1024 * 1024


class Handler(BaseHTTPRequestHandler):
    server_version = "demo-backend"
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(min(length, MAX_BODY)) if length > 0 else b""
        url = urlsplit(self.path)
        headers = "\n".join(f"{k}: {v}" for k, v in self.headers.items())
        page = PAGE.format(
            method=html.escape(self.command),
            path=html.escape(url.path),
            query=html.escape(url.query),
            headers=html.escape(headers),
            body=html.escape(body.decode("utf-8", "replace")),
        ).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(page)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = answer

    def log_message(self, fmt, *args):
        sys.stderr.write("backend: " + (fmt % args) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--port", type=int, default=8081)
    args = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print(f"demo backend on http://127.0.0.1:{args.port}/", flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
