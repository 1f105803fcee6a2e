"""One page server for the tests and the benchmark that start the built program: pages with a title, served
on 127.0.0.1 from a thread, every request path recorded."""
import http.server
import threading

PAGE = "<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title></head><body>%s</body></html>"


class PageServer:
    """Each path in pages answers 200 with a page of that title (and body, if given as a pair); any other
    path answers 404. headers are sent with every answer.

        with PageServer({"/update": "good", "/check": "更新しました"}) as pages:
            pages.url("/update"), pages.requests
    """

    def __init__(self, pages, headers=None):
        self.pages = {path: page if isinstance(page, tuple) else (page, page) for path, page in pages.items()}
        self.headers = dict(headers or {})
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                page = server.pages.get(self.path)
                body = (PAGE % (page or ("Not Found", ""))).encode()
                self.send_response(200 if page else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                for name, value in server.headers.items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.http.server_address[1]

    def url(self, path):
        return self.base + path

    def count(self, path):
        return self.requests.count(path)

    def stop(self):
        self.http.shutdown()
        self.http.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
