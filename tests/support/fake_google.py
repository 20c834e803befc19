#!/usr/bin/env python3
"""Fake Google server for the tests: the OAuth 2.0 consent and token endpoints and the subset of the
Drive v3 REST API that the Drive back-end uses, answering in Google's wire format, plus a JSON
control interface under /_control/ through which tests seed data, inject answers and read the log
of requests. Standard library only.

Started by tests/support/fake_google.cpp as
    python3 fake_google.py [--port N] [--parent-pid PID] [--max-lifetime S] [--verbose]
It listens on 127.0.0.1 (port 0 picks a free one), prints "PORT <n>" on stdout and then stays
silent there. It ends by itself when stdin reaches end of file, when the parent process goes away
or after --max-lifetime seconds, so a crashed test never leaves it behind.
"""

import argparse
import base64
import calendar
import copy
import hashlib
import http.server
import json
import mimetypes
import os
import re
import sys
import threading
import time
import traceback
import urllib.parse

FOLDER_MIME = "application/vnd.google-apps.folder"
GOOGLE_APPS_PREFIX = "application/vnd.google-apps."
DRIVE_SCOPE = "https://www.googleapis.com/auth/drive"

DEFAULT_CLIENT_ID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
DEFAULT_CLIENT_SECRET = "FAKE-secret_0123456789abc"
DEFAULT_ACCESS_TOKEN = "ya29.fake-access-token"
DEFAULT_REFRESH_TOKEN = "1//fake-refresh-token"
DEFAULT_EMAIL = "tester@example.com"
DEFAULT_NAME = "Test User"
DEFAULT_QUOTA_LIMIT = 16106127360
ROOT_ID = "0AFakeRootFolderId0000Uk9PVA"
FIRST_CHANGE_TOKEN = 1000
BODY_LOG_LIMIT = 65536


# ---------------------------------------------------------------------------------------------
# Times, errors, field selectors, queries
# ---------------------------------------------------------------------------------------------

_RFC3339 = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?"
                      r"(Z|[+-]\d{2}:\d{2})$")


def now_ms():
    return int(time.time() * 1000)


def format_time(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + ".%03dZ" % (ms % 1000)


def parse_time(text):
    """RFC 3339 text to epoch milliseconds; ValueError when it does not parse."""
    m = _RFC3339.match(text or "")
    if not m:
        raise ValueError(text)
    secs = calendar.timegm(tuple(int(m.group(i)) for i in range(1, 7)) + (0, 0, 0))
    ms = int(round(float(m.group(7)) * 1000)) if m.group(7) else 0
    if m.group(8) != "Z":
        sign = 1 if m.group(8)[0] == "+" else -1
        secs -= sign * (int(m.group(8)[1:3]) * 3600 + int(m.group(8)[4:6]) * 60)
    return secs * 1000 + ms


def time_arg(value, default_ms):
    """A control-interface time: epoch seconds (number) or RFC 3339 text; None gives the default."""
    if value is None:
        return default_ms
    if isinstance(value, (int, float)):
        return int(value * 1000)
    return parse_time(value)


def google_error(code, message, reason, domain="global", location=None, location_type=None,
                 status=None):
    err = {"domain": domain, "reason": reason, "message": message}
    if location is not None:
        err["locationType"] = location_type or "parameter"
        err["location"] = location
    body = {"error": {"code": code, "message": message, "errors": [err]}}
    if status:
        body["error"]["status"] = status
    return body


# Standard answers for a bare status, used by injections that give no body.
_STATUS_ERRORS = {
    400: ("Bad Request", "badRequest", "global"),
    401: ("Invalid Credentials", "authError", "global"),
    403: ("Rate Limit Exceeded", "userRateLimitExceeded", "usageLimits"),
    404: ("File not found.", "notFound", "global"),
    410: ("The upload session has expired.", "gone", "global"),
    429: ("Rate Limit Exceeded", "rateLimitExceeded", "usageLimits"),
    500: ("Backend Error", "backendError", "global"),
    502: ("Bad Gateway", "backendError", "global"),
    503: ("Service Unavailable", "backendError", "global"),
}


def status_error(code):
    message, reason, domain = _STATUS_ERRORS.get(code, ("Error", "unknown", "global"))
    return google_error(code, message, reason, domain)


def invalid_value(location):
    return google_error(400, "Invalid Value", "invalid", location=location)


def not_found(file_id):
    return google_error(404, "File not found: %s." % file_id, "notFound", location="fileId")


class BadRequest(Exception):
    """A request the fake refuses with Google's 400 "Invalid Value" (or the given body)."""

    def __init__(self, body):
        super().__init__(json.dumps(body))
        self.body = body


def parse_fields(text):
    """Drive's partial-response selector ("kind,files(id,name),a/b") as nested dicts; None = all."""
    pos = 0

    def parse_list():
        nonlocal pos
        sel = {}
        while True:
            m = re.compile(r"[A-Za-z_*][A-Za-z0-9_/]*").match(text, pos)
            if not m:
                raise BadRequest(google_error(400, "Invalid field selection %s" % text[pos:],
                                              "invalidParameter", location="fields"))
            pos = m.end()
            names = m.group(0).split("/")
            sub = None
            if pos < len(text) and text[pos] == "(":
                pos += 1
                sub = parse_list()
                if pos >= len(text) or text[pos] != ")":
                    raise BadRequest(invalid_value("fields"))
                pos += 1
            for name in reversed(names[1:]):
                sub = {name: sub}
            merge_selector(sel, names[0], sub)
            if pos < len(text) and text[pos] == ",":
                pos += 1
                continue
            return sel

    if not text:
        return None
    sel = parse_list()
    if pos != len(text):
        raise BadRequest(invalid_value("fields"))
    return sel


def merge_selector(sel, name, sub):
    if name in sel and sel[name] is not None and sub is not None:
        for k, v in sub.items():
            merge_selector(sel[name], k, v)
    else:
        sel[name] = None if (name in sel and sel[name] is None) else sub


def apply_fields(value, sel):
    if sel is None or "*" in sel:
        return value
    if isinstance(value, list):
        return [apply_fields(v, sel) for v in value]
    if isinstance(value, dict):
        return {k: apply_fields(v, sel[k]) for k, v in value.items() if k in sel}
    return value


_QUERY_TOKEN = re.compile(r"\s*(?:(?P<str>'(?:[^'\\]|\\.)*')|(?P<op>!=|<=|>=|=|<|>|\(|\))|"
                          r"(?P<word>[A-Za-z_][A-Za-z0-9_.]*)|(?P<num>-?\d+))")


def tokenize_query(text):
    tokens, pos = [], 0
    while pos < len(text):
        if text[pos:].strip() == "":
            break
        m = _QUERY_TOKEN.match(text, pos)
        if not m:
            raise BadRequest(invalid_value("q"))
        pos = m.end()
        if m.group("str") is not None:
            # Inside a literal a backslash escapes the next character (\' and \\).
            tokens.append(("str", re.sub(r"\\(.)", r"\1", m.group("str")[1:-1])))
        elif m.group("op") is not None:
            tokens.append(("op", m.group("op")))
        elif m.group("word") is not None:
            tokens.append(("word", m.group("word")))
        else:
            tokens.append(("num", m.group("num")))
    return tokens


class Query:
    """Drive's search language, the part a sync client uses: terms joined by and/or/not with
    parentheses; "'x' in parents|owners|writers|readers"; "name|mimeType|fullText" with = != and
    contains; "trashed|starred" with = !=; "modifiedTime|createdTime" with comparisons."""

    def __init__(self, text):
        self.tokens = tokenize_query(text)
        self.pos = 0
        self.tree = self.parse_or() if self.tokens else ("true",)
        if self.pos != len(self.tokens):
            raise BadRequest(invalid_value("q"))

    def peek(self, kind=None, value=None):
        if self.pos >= len(self.tokens):
            return None
        tok = self.tokens[self.pos]
        if kind and tok[0] != kind:
            return None
        if value and (tok[1].lower() if tok[0] == "word" else tok[1]) != value:
            return None
        return tok

    def take(self, kind=None, value=None):
        tok = self.peek(kind, value)
        if tok is None:
            raise BadRequest(invalid_value("q"))
        self.pos += 1
        return tok

    def parse_or(self):
        node = self.parse_and()
        while self.peek("word", "or"):
            self.pos += 1
            node = ("or", node, self.parse_and())
        return node

    def parse_and(self):
        node = self.parse_not()
        while self.peek("word", "and"):
            self.pos += 1
            node = ("and", node, self.parse_not())
        return node

    def parse_not(self):
        if self.peek("word", "not"):
            self.pos += 1
            return ("not", self.parse_not())
        if self.peek("op", "("):
            self.pos += 1
            node = self.parse_or()
            self.take("op", ")")
            return node
        return self.parse_term()

    def parse_term(self):
        if self.peek("str"):
            literal = self.take("str")[1]
            self.take("word", "in")
            field = self.take("word")[1]
            if field not in ("parents", "owners", "writers", "readers"):
                raise BadRequest(invalid_value("q"))
            return ("in", field, literal)
        field = self.take("word")[1]
        if self.peek("word", "contains"):
            self.pos += 1
            op = "contains"
        else:
            op = self.take("op")[1]
        kind, value = self.take()
        if field in ("trashed", "starred"):
            if kind != "word" or value.lower() not in ("true", "false") or op not in ("=", "!="):
                raise BadRequest(invalid_value("q"))
            return ("cmp", field, op, value.lower() == "true")
        if field in ("name", "mimeType", "fullText"):
            if kind != "str" or op not in ("=", "!=", "contains"):
                raise BadRequest(invalid_value("q"))
            return ("cmp", field, op, value)
        if field in ("modifiedTime", "createdTime"):
            if kind != "str" or op == "contains":
                raise BadRequest(invalid_value("q"))
            try:
                return ("cmp", field, op, parse_time(value))
            except ValueError:
                raise BadRequest(invalid_value("q"))
        raise BadRequest(invalid_value("q"))

    def matches(self, item, store):
        return self._eval(self.tree, item, store)

    def required_parent(self):
        """The folder id of an "'x' in parents" term that every match must satisfy (one joined to
        the whole query by "and" only), or None."""
        todo = [self.tree]
        while todo:
            node = todo.pop()
            if node[0] == "and":
                todo.extend((node[2], node[1]))
            elif node[0] == "in" and node[1] == "parents":
                return node[2]
        return None

    def _eval(self, node, item, store):
        kind = node[0]
        if kind == "true":
            return True
        if kind == "and":
            return self._eval(node[1], item, store) and self._eval(node[2], item, store)
        if kind == "or":
            return self._eval(node[1], item, store) or self._eval(node[2], item, store)
        if kind == "not":
            return not self._eval(node[1], item, store)
        if kind == "in":
            if node[1] == "parents":
                return store.resolve_id(node[2]) in item["parents"]
            return node[2] in item["owners"]
        _, field, op, value = node
        if field == "fullText":
            actual = item["name"] + " " + (item["content"] or b"").decode("utf-8", "replace")
        elif field in ("modifiedTime", "createdTime"):
            actual = item[field]
        else:
            actual = item[field]
        if op == "contains":
            return value in actual
        return {"=": actual == value, "!=": actual != value, "<": actual < value,
                "<=": actual <= value, ">": actual > value, ">=": actual >= value}[op]


# ---------------------------------------------------------------------------------------------
# State
# ---------------------------------------------------------------------------------------------

class Store:
    """Everything the fake knows; every access holds `lock`."""

    def __init__(self, base_url):
        self.lock = threading.RLock()
        self.base_url = base_url
        self.reset()

    def reset(self):
        self.config = {
            "client_id": DEFAULT_CLIENT_ID,
            "client_secret": DEFAULT_CLIENT_SECRET,
            "redirect_uri": self.base_url + "/relay",
            "account_email": DEFAULT_EMAIL,
            "account_name": DEFAULT_NAME,
            "quota_limit": DEFAULT_QUOTA_LIMIT,   # None: an account without a storage limit
            "quota_usage": None,                  # None: computed from the stored files
            "quota_usage_in_drive": None,
            "token_expires_in": 3599,
        }
        self.users = {}            # e-mail -> display name of other accounts that own items
        self.items = {}            # id -> item (insertion order is the listing order)
        self.children = None       # parent id -> ids placed in it, in listing order; None: stale
        self.next_id = 1
        self.changes = []          # {"fileId", "removed", "time"}; position i has token FIRST+i
        self.access_tokens = {DEFAULT_ACCESS_TOKEN: None}   # token -> expiry (epoch s) or None
        self.refresh_tokens = {DEFAULT_REFRESH_TOKEN}
        self.codes = set()
        self.next_token = 1
        self.sessions = {}
        self.list_tokens = {}
        self.injections = []
        self.switches = {}
        self.chunk_count = 0
        self.requests = []
        self.next_seq = 1
        self.connections = 0       # connections that carried a request other than a control one
        now = now_ms()
        self.items[ROOT_ID] = {
            "id": ROOT_ID, "name": "My Drive", "mimeType": FOLDER_MIME, "parents": [],
            "trashed": False, "createdTime": now, "modifiedTime": now, "content": None,
            "owners": [DEFAULT_EMAIL], "malware": False, "size": None, "md5Checksum": None,
            "version": 1,
        }

    # -- ids and items ----------------------------------------------------------------------

    # -- the listing index ------------------------------------------------------------------

    def forget_children(self):
        """To be called whenever an item's parents may have changed other than by add_item."""
        self.children = None

    def children_of(self, parent_id):
        """The items placed in a folder, in the store's order: a listing reads these instead of
        every item of a large store."""
        if self.children is None:
            self.children = {}
            for item in self.items.values():
                for parent in item["parents"]:
                    self.children.setdefault(parent, []).append(item["id"])
        return [self.items[i] for i in self.children.get(parent_id, ()) if i in self.items]

    def resolve_id(self, file_id):
        return ROOT_ID if file_id == "root" else file_id

    def new_id(self):
        while True:
            file_id = "1Fk%030d" % self.next_id
            self.next_id += 1
            if file_id not in self.items:
                return file_id

    def get(self, file_id):
        return self.items.get(self.resolve_id(file_id))

    def account(self):
        return self.config["account_email"]

    def owner_json(self, email):
        me = email == self.account()
        name = self.config["account_name"] if me else self.users.get(email, email.split("@")[0])
        return {"kind": "drive#user", "displayName": name, "me": me,
                "permissionId": hashlib.md5(email.encode()).hexdigest()[:20],
                "emailAddress": email}

    def file_json(self, item):
        """The full metadata object of an item, as Drive v3 writes it."""
        out = {"kind": "drive#file", "id": item["id"], "name": item["name"],
               "mimeType": item["mimeType"], "starred": False, "trashed": item["trashed"]}
        if item["parents"]:
            out["parents"] = list(item["parents"])
        out["version"] = str(item["version"])
        # A test may have an item report any text as its times ("modifiedTime_text",
        # "createdTime_text") or any JSON value as its size (a "size" that is no number).
        for key in ("createdTime", "modifiedTime"):
            text = item.get(key + "_text")
            out[key] = text if text is not None else format_time(item[key])
        out["owners"] = [self.owner_json(e) for e in item["owners"]]
        if item["content"] is not None:
            size = item["size"] if item["size"] is not None else len(item["content"])
            md5 = item["md5Checksum"] or self.content_md5(item)
            out["md5Checksum"] = md5
            out["size"] = str(size) if isinstance(size, int) and not isinstance(size, bool) \
                else size
        if item["trashed"]:
            out["explicitlyTrashed"] = item.get("explicitlyTrashed", True)
        out["ownedByMe"] = self.account() in item["owners"]
        return out

    @staticmethod
    def content_md5(item):
        # Listings repeat large files; hash each content object once.
        cached = item.get("_md5")
        if cached is None or cached[0] is not item["content"]:
            cached = (item["content"], hashlib.md5(item["content"]).hexdigest())
            item["_md5"] = cached
        return cached[1]

    def add_item(self, spec, record_change=True):
        """Creates an item from a control-interface or upload description; returns it."""
        file_id = spec.get("id") or self.new_id()
        if file_id in self.items:
            raise BadRequest(google_error(409, "A file already exists with the provided ID.",
                                          "fileIdInUse"))
        mime = spec.get("mimeType")
        content = spec.get("content")
        if mime is None:
            mime = FOLDER_MIME if content is None else (
                mimetypes.guess_type(spec.get("name", ""))[0] or "application/octet-stream")
        if mime.startswith(GOOGLE_APPS_PREFIX):
            content = None
        elif content is None:
            content = b""
        parents = [self.resolve_id(p) for p in spec.get("parents", ["root"])]
        for parent in parents:
            if parent not in self.items:
                raise BadRequest(not_found(parent))
        now = now_ms()
        created = time_arg(spec.get("createdTime"), now)
        item = {
            "id": file_id, "name": spec.get("name", "Untitled"), "mimeType": mime,
            "parents": parents, "trashed": bool(spec.get("trashed", False)),
            "createdTime": created, "modifiedTime": time_arg(spec.get("modifiedTime"), created),
            "content": content, "owners": spec.get("owners") or [self.account()],
            "malware": bool(spec.get("malware", False)), "size": spec.get("size"),
            "md5Checksum": spec.get("md5Checksum"), "version": 1,
        }
        self.items[file_id] = item
        if self.children is not None:
            # A new id goes last in the store's order, so last in each of its folders.
            for parent in parents:
                self.children.setdefault(parent, []).append(file_id)
        if record_change:
            self.record_change(file_id)
        return item

    def cascade_trash(self, folder_id):
        """After a folder's trashed flag changed: its descendants follow, as on Drive, except
        those trashed on their own, which stay in the trash when the folder comes back."""
        trashed = self.items[folder_id]["trashed"]
        for child in [i for i in self.items.values() if folder_id in i["parents"]]:
            if trashed and not child["trashed"]:
                child["trashed"], child["explicitlyTrashed"] = True, False
            elif not trashed and child["trashed"] and not child.get("explicitlyTrashed", True):
                child["trashed"] = False
            else:
                continue
            child["version"] += 1
            self.record_change(child["id"])
            self.cascade_trash(child["id"])

    def record_change(self, file_id, removed=False):
        self.changes.append({"fileId": file_id, "removed": removed, "time": now_ms()})

    def delete_tree(self, file_id):
        """Permanent deletion of an item and everything below it, each logged as removed:
        depth first, each folder's children in the store's order before the folder."""
        children = {}
        for item in self.items.values():
            for parent in item["parents"]:
                children.setdefault(parent, []).append(item["id"])

        def remove(item_id):
            for child_id in children.get(item_id, []):
                if child_id in self.items:  # one with two parents in the tree goes once
                    remove(child_id)
            self.items.pop(item_id, None)
            self.record_change(item_id, removed=True)

        remove(file_id)
        self.forget_children()

    def change_head(self):
        return FIRST_CHANGE_TOKEN + len(self.changes)

    def change_json(self, position):
        entry = self.changes[position]
        item = self.items.get(entry["fileId"])
        removed = entry["removed"] or item is None
        out = {"kind": "drive#change", "changeType": "file", "type": "file",
               "time": format_time(entry["time"]), "removed": removed,
               "fileId": entry["fileId"]}
        if not removed:
            out["file"] = self.file_json(item)
        return out

    # -- tokens -----------------------------------------------------------------------------

    def issue_access_token(self, expires_in):
        token = "ya29.fake-%d" % self.next_token
        self.next_token += 1
        self.access_tokens[token] = time.time() + expires_in if expires_in is not None else None
        return token

    def issue_refresh_token(self):
        token = "1//fake-refresh-%d" % self.next_token
        self.next_token += 1
        self.refresh_tokens.add(token)
        return token

    def access_token_valid(self, token):
        if token not in self.access_tokens:
            return False
        expiry = self.access_tokens[token]
        return expiry is None or time.time() < expiry

    # -- injections and switches ------------------------------------------------------------

    def take_injection(self, endpoint, path):
        for inj in self.injections:
            if inj["endpoint"] not in ("*", endpoint):
                continue
            if inj.get("path_contains") and inj["path_contains"] not in path:
                continue
            inj["count"] -= 1
            if inj["count"] <= 0:
                self.injections.remove(inj)
            return inj
        return None

    def set_switch(self, name, value):
        # Chunk faults count chunk requests from the moment they are set.
        if name in ("fail_chunk", "partial_chunk", "session_gone") and value not in (None, False):
            if isinstance(value, int) and not isinstance(value, bool):
                value = {"chunk": value}
            elif value is True:
                value = {"chunk": 1}
            value = dict(value)
            value["at"] = self.chunk_count + int(value.get("chunk", 1))
        if name == "rate_limit":
            # Sugar over injections: Google's two rate-limit answers.
            status = int(value.get("status", 403))
            reason = "userRateLimitExceeded" if status == 403 else "rateLimitExceeded"
            self.injections.append({
                "endpoint": value.get("endpoint", "*"), "status": status,
                "body": json.dumps(google_error(status, "Rate Limit Exceeded", reason,
                                                "usageLimits")),
                "headers": {}, "count": int(value.get("count", 1))})
            return
        if value is None:
            self.switches.pop(name, None)
        else:
            self.switches[name] = value

    def take_count_switch(self, name):
        """True while a counting switch (an int) still has uses left; each call uses one."""
        left = self.switches.get(name)
        if not left:
            return False
        if left is True:
            return True
        self.switches[name] = left - 1
        return True


# ---------------------------------------------------------------------------------------------
# HTTP
# ---------------------------------------------------------------------------------------------

class Reply:
    def __init__(self, status, body=b"", headers=None,
                 content_type="application/json; charset=UTF-8"):
        self.status = status
        if isinstance(body, (dict, list)):
            body = json.dumps(body, indent=2).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.body = body
        self.headers = list(headers or [])
        self.content_type = content_type if body else None


def json_reply(status, obj):
    return Reply(status, obj)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Small answers go out at once: with Nagle's algorithm, a keep-alive client that delays its
    # acknowledgements would wait 40 ms for every answer sent in two writes.
    disable_nagle_algorithm = True

    # -- plumbing ---------------------------------------------------------------------------

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("fake_google: " + (fmt % args) + "\n")

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def version_string(self):
        return "ESF"

    def send(self, reply):
        # Google names its 308 as the resumable protocol does, not as a redirect.
        self.send_response(reply.status, "Resume Incomplete" if reply.status == 308 else None)
        for name, value in reply.headers:
            self.send_header(name, value)
        if reply.content_type:
            self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        # Headers and body in one write (end_headers would send the headers on their own).
        self._headers_buffer.append(b"\r\n")
        if self.command != "HEAD":
            self._headers_buffer.append(reply.body)
        self.flush_headers()

    def handle_any(self):
        body = self.read_body()
        split = urllib.parse.urlsplit(self.path)
        path, raw_query = split.path, split.query
        params = {k: v[-1] for k, v in
                  urllib.parse.parse_qs(raw_query, keep_blank_values=True).items()}
        store = self.server.store
        if path.startswith("/_control/"):
            with store.lock:
                try:
                    reply = self.control(path[len("/_control/"):], params, body)
                except BadRequest as e:
                    reply = json_reply(400, e.body)
                except (ValueError, KeyError, TypeError) as e:
                    reply = json_reply(400, {"error": "control: %r" % (e,)})
            self.send(reply)
            return
        with store.lock:
            if not getattr(self, "counted", False):
                # One handler per connection: counts how many connections clients opened.
                self.counted = True
                store.connections += 1
            endpoint = self.endpoint_of(path, params)
            entry = {
                "seq": store.next_seq, "endpoint": endpoint, "method": self.command,
                "path": path, "query": raw_query, "params": params,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_length": len(body), "body_sha256": hashlib.sha256(body).hexdigest(),
                "time": time.time(),
            }
            if len(body) <= BODY_LOG_LIMIT:
                entry["body_b64"] = base64.b64encode(body).decode()
                try:
                    entry["body"] = body.decode("utf-8")
                except UnicodeDecodeError:
                    pass
            store.next_seq += 1
            store.requests.append(entry)
            delay = self.metadata_delay(endpoint, path) or self.request_delay(endpoint, path,
                                                                              params)
            if not delay:
                reply = self.answer(endpoint, path, params, body, entry)
        if delay:
            # Slow to answer, outside the lock: the test changes the item meanwhile, and the answer
            # shows it as it stands when the wait is over.
            time.sleep(delay)
            with store.lock:
                reply = self.answer(endpoint, path, params, body, entry)
        self.send(reply)

    def answer(self, endpoint, path, params, body, entry):
        try:
            reply = self.api(endpoint, path, params, body)
        except BadRequest as e:
            reply = json_reply(e.body.get("error", {}).get("code", 400)
                               if isinstance(e.body.get("error"), dict) else 400, e.body)
        except Exception:  # a fault of the fake itself: answer, so the test sees it plainly
            traceback.print_exc()
            reply = json_reply(500, google_error(500, "fake_google internal error: " +
                                                 traceback.format_exc(), "backendError"))
        self.pad_answer(endpoint, reply)
        entry["status"] = reply.status
        return reply

    def pad_answer(self, endpoint, reply):
        """Blows a JSON answer of the endpoint the "pad_answer" switch names ({"endpoint",
        "bytes", "count" (optional: uses left; absent, every such answer)}) up to `bytes` bytes
        with blanks after its opening brace: still the same answer, only larger."""
        pad = self.server.store.switches.get("pad_answer")
        if not pad or pad.get("endpoint") != endpoint or not reply.body.startswith(b"{"):
            return
        if "count" in pad:
            if int(pad["count"]) <= 0:
                return
            pad["count"] = int(pad["count"]) - 1
        missing = int(pad["bytes"]) - len(reply.body)
        if missing > 0:
            reply.body = b"{" + b" " * missing + reply.body[1:]

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

    def metadata_delay(self, endpoint, path):
        """Seconds to hold a metadata read (files.get GET) of the item the "slow_metadata" switch
        names ({"id", "seconds", "count"}); each held read uses one of its count."""
        slow = self.server.store.switches.get("slow_metadata")
        if not slow or endpoint != "files.get" or self.command != "GET":
            return 0
        if urllib.parse.unquote(path[len("/drive/v3/files/"):]) != slow.get("id"):
            return 0
        count = int(slow.get("count", 1))
        if count <= 0:
            return 0
        slow["count"] = count - 1
        return float(slow.get("seconds", 2))

    def request_delay(self, endpoint, path, params):
        """Seconds to hold a request that a rule of the "slow_requests" switch matches: a list of
        {"endpoint", "contains" (optional: text in the path or the "q" parameter), "seconds",
        "count" (optional: uses left; absent, every such request)}. The first matching rule
        with uses left takes one."""
        for rule in self.server.store.switches.get("slow_requests") or ():
            if rule.get("endpoint", "*") not in ("*", endpoint):
                continue
            contains = rule.get("contains")
            if contains and contains not in path and contains not in params.get("q", ""):
                continue
            if "count" in rule:
                if int(rule["count"]) <= 0:
                    continue
                rule["count"] = int(rule["count"]) - 1
            return float(rule.get("seconds", 1))
        return 0

    # -- routing ----------------------------------------------------------------------------

    def endpoint_of(self, path, params):
        if path in ("/o/oauth2/v2/auth", "/o/oauth2/auth"):
            return "oauth.auth"
        if path in ("/o/oauth2/token", "/token", "/oauth2/v4/token"):
            return "oauth.token"
        if path.startswith("/upload/drive/v3/files"):
            if "upload_id" in params:
                return "upload.chunk"
            if params.get("uploadType") == "resumable":
                return "upload.resumable"
            return "upload.multipart"
        if path == "/drive/v3/about":
            return "about.get"
        if path == "/drive/v3/changes/startPageToken":
            return "changes.getStartPageToken"
        if path == "/drive/v3/changes":
            return "changes.list"
        if path == "/drive/v3/files":
            return "files.create" if self.command == "POST" else "files.list"
        if path.startswith("/drive/v3/files/"):
            return "files.media" if params.get("alt") == "media" else "files.get"
        if path == "/relay":
            return "relay"
        return "unknown"

    def api(self, endpoint, path, params, body):
        store = self.server.store
        method = self.command
        inj = store.take_injection(endpoint, path)
        if inj is not None:
            if endpoint == "upload.chunk":
                store.chunk_count += 1
            return Reply(inj["status"], inj["body"], list(inj["headers"].items()),
                         inj.get("content_type", "application/json; charset=UTF-8"))
        if endpoint == "oauth.auth":
            return self.oauth_auth(params)
        if endpoint == "oauth.token":
            return self.oauth_token(body) if method == "POST" else json_reply(
                405, {"error": "invalid_request", "error_description": "Method not allowed"})
        if endpoint == "relay":
            return Reply(200, "code=%s\n" % params.get("code", ""), content_type="text/plain")
        if endpoint == "upload.chunk":
            # The session URL is the capability; Google does not ask for the token again.
            return self.upload_chunk(params, body) if method == "PUT" else json_reply(
                405, status_error(405))
        if endpoint == "unknown":
            return json_reply(404, google_error(404, "Not Found", "notFound"))
        denied = self.check_auth()
        if denied:
            return denied
        if store.take_count_switch("rate_limit_403"):
            return json_reply(403, google_error(403, "Rate Limit Exceeded",
                                                "userRateLimitExceeded", "usageLimits"))
        if store.take_count_switch("rate_limit_429"):
            return json_reply(429, google_error(429, "Rate Limit Exceeded",
                                                "rateLimitExceeded", "usageLimits"))
        if endpoint == "about.get":
            return self.about(params)
        if endpoint == "changes.getStartPageToken":
            return json_reply(200, {"kind": "drive#startPageToken",
                                    "startPageToken": str(store.change_head())})
        if endpoint == "changes.list":
            return self.changes_list(params)
        if endpoint == "files.list":
            return self.files_list(params)
        if endpoint == "files.create":
            return self.create_metadata_only(params, body)
        if endpoint == "files.media":
            return self.media(path, params)
        if endpoint == "files.get":
            file_id = urllib.parse.unquote(path[len("/drive/v3/files/"):])
            if method == "GET":
                return self.files_get(file_id, params)
            if method == "PATCH":
                return self.files_update(file_id, params, body)
            if method == "DELETE":
                return self.files_delete(file_id)
        if endpoint == "upload.resumable" and store.switches.get("storage_quota_exceeded"):
            # The account's storage is full: Google refuses every upload of content until room
            # is made (the switch is cleared); folders, which take no room, are still made.
            message = "The user's Drive storage quota has been exceeded."
            return json_reply(403, google_error(403, message, "storageQuotaExceeded",
                                                "usageLimits"))
        if endpoint == "upload.multipart" and method == "POST":
            return self.upload_multipart(params, body)
        if endpoint == "upload.resumable" and method in ("POST", "PATCH"):
            return self.upload_start(path, params, body)
        return json_reply(405, google_error(405, "Method Not Allowed", "httpMethodNotAllowed"))

    def check_auth(self):
        header = self.headers.get("Authorization", "")
        if not header:
            return Reply(401, google_error(
                401, "Request is missing required authentication credential. Expected OAuth 2 "
                "access token, login cookie or other valid authentication credential.",
                "required", location="Authorization", location_type="header",
                status="UNAUTHENTICATED"),
                [("WWW-Authenticate", 'Bearer realm="https://accounts.google.com/"')])
        token = header[len("Bearer "):] if header.startswith("Bearer ") else ""
        if not self.server.store.access_token_valid(token):
            body = google_error(401, "Request had invalid authentication credentials. Expected "
                                "OAuth 2 access token, login cookie or other valid "
                                "authentication credential.", "authError",
                                location="Authorization", location_type="header",
                                status="UNAUTHENTICATED")
            body["error"]["errors"][0]["message"] = "Invalid Credentials"
            return Reply(401, body, [("WWW-Authenticate",
                                      'Bearer realm="https://accounts.google.com/", '
                                      'error="invalid_token"')])
        return None

    # -- OAuth ------------------------------------------------------------------------------

    def oauth_auth(self, params):
        store = self.server.store
        cfg = store.config
        problem = None
        if params.get("client_id") != cfg["client_id"]:
            problem = "invalid_client"
        elif params.get("redirect_uri") != cfg["redirect_uri"]:
            problem = "redirect_uri_mismatch"
        elif params.get("response_type") != "code" or not params.get("scope"):
            problem = "invalid_request"
        if problem:
            return Reply(400, "<html><body>Error 400: %s</body></html>" % problem,
                         content_type="text/html; charset=utf-8")
        # The user consents at once: back to the redirect URI with a fresh code.
        code = "4/fake-code-%d" % store.next_token
        store.next_token += 1
        store.codes.add(code)
        reply = {"code": code, "scope": params["scope"]}
        if "state" in params:
            reply = {"state": params["state"], **reply}
        location = cfg["redirect_uri"] + "?" + urllib.parse.urlencode(reply)
        return Reply(302, "", [("Location", location)])

    def oauth_token(self, body):
        store = self.server.store
        cfg = store.config
        form = {k: v[-1] for k, v in
                urllib.parse.parse_qs(body.decode("utf-8", "replace"),
                                      keep_blank_values=True).items()}

        def err(status, error, description):
            return json_reply(status, {"error": error, "error_description": description})

        grant = form.get("grant_type")
        if grant not in ("authorization_code", "refresh_token"):
            return err(400, "unsupported_grant_type", "Invalid grant_type: %s" % (grant or ""))
        if form.get("client_id") != cfg["client_id"]:
            return err(401, "invalid_client", "The OAuth client was not found.")
        if form.get("client_secret") != cfg["client_secret"]:
            return err(401, "invalid_client", "Unauthorized")
        expires_in = cfg["token_expires_in"]
        if grant == "authorization_code":
            if not form.get("code"):
                return err(400, "invalid_request", "Missing required parameter: code")
            if form.get("redirect_uri") != cfg["redirect_uri"]:
                return err(400, "redirect_uri_mismatch", "Bad Request")
            if form["code"] not in store.codes:
                return err(400, "invalid_grant", "Bad Request")
            store.codes.discard(form["code"])   # a code is good for one exchange
            return json_reply(200, {
                "access_token": store.issue_access_token(expires_in), "expires_in": expires_in,
                "refresh_token": store.issue_refresh_token(), "scope": DRIVE_SCOPE,
                "token_type": "Bearer"})
        if not form.get("refresh_token"):
            return err(400, "invalid_request", "Missing required parameter: refresh_token")
        if form["refresh_token"] not in store.refresh_tokens:
            return err(400, "invalid_grant", "Token has been expired or revoked.")
        return json_reply(200, {"access_token": store.issue_access_token(expires_in),
                                "expires_in": expires_in, "scope": DRIVE_SCOPE,
                                "token_type": "Bearer"})

    # -- Drive: account, metadata, listings -------------------------------------------------

    def about(self, params):
        store = self.server.store
        if not params.get("fields"):
            raise BadRequest(google_error(400, "The 'fields' parameter is required for this "
                                          "method.", "required", location="fields"))
        # A size a test made no number counts as the content's length.
        sizes = [(i["size"] if isinstance(i["size"], int) and not isinstance(i["size"], bool)
                  else len(i["content"]), i["trashed"])
                 for i in store.items.values()
                 if i["content"] is not None and store.account() in i["owners"]]
        cfg = store.config
        in_drive = sum(s for s, _ in sizes)
        quota = {}
        if cfg["quota_limit"] is not None:
            quota["limit"] = str(cfg["quota_limit"])
        quota["usage"] = str(cfg["quota_usage"] if cfg["quota_usage"] is not None else in_drive)
        quota["usageInDrive"] = str(cfg["quota_usage_in_drive"]
                                    if cfg["quota_usage_in_drive"] is not None else in_drive)
        quota["usageInDriveTrash"] = str(sum(s for s, t in sizes if t))
        about = {"kind": "drive#about", "user": store.owner_json(store.account()),
                 "storageQuota": quota}
        return json_reply(200, apply_fields(about, parse_fields(params["fields"])))

    def files_get(self, file_id, params):
        store = self.server.store
        item = store.get(file_id)
        if item is None:
            return json_reply(404, not_found(file_id))
        sel = parse_fields(params.get("fields")) or {"kind": None, "id": None, "name": None,
                                                     "mimeType": None}
        return json_reply(200, apply_fields(store.file_json(item), sel))

    def files_list(self, params):
        store = self.server.store
        query_text = params.get("q", "")
        query = Query(query_text)
        page_size = int(params.get("pageSize") or 100)
        if page_size < 1 or page_size > 1000:
            raise BadRequest(invalid_value("pageSize"))
        cap = store.switches.get("max_page_size")
        if cap:
            page_size = min(page_size, int(cap))
        offset = 0
        if params.get("pageToken"):
            saved = store.list_tokens.get(params["pageToken"])
            if saved is None or saved["q"] != query_text:
                raise BadRequest(invalid_value("pageToken"))
            offset = saved["offset"]
        parent = query.required_parent()
        candidates = (store.children_of(store.resolve_id(parent)) if parent is not None
                      else store.items.values())
        matching = [i for i in candidates if i["id"] != ROOT_ID and query.matches(i, store)]
        empty = store.take_count_switch("empty_list_page")
        page = [] if empty else matching[offset:offset + page_size]
        next_offset = offset + len(page)
        out = {"kind": "drive#fileList", "incompleteSearch": False}
        if empty or next_offset < len(matching):
            token = "~!!~fake-page-%d" % store.next_token
            store.next_token += 1
            store.list_tokens[token] = {"q": query_text, "offset": next_offset}
            out["nextPageToken"] = token
        out["files"] = [store.file_json(i) for i in page]
        sel = parse_fields(params.get("fields")) or {
            "kind": None, "incompleteSearch": None, "nextPageToken": None,
            "files": {"kind": None, "id": None, "name": None, "mimeType": None}}
        return json_reply(200, apply_fields(out, sel))

    def changes_list(self, params):
        store = self.server.store
        token = params.get("pageToken")
        if not token:
            raise BadRequest(google_error(400, "Required parameter: pageToken", "required",
                                          location="pageToken"))
        low = max(FIRST_CHANGE_TOKEN, int(store.switches.get("invalid_tokens_below") or 0))
        if not token.isdigit() or not low <= int(token) <= store.change_head():
            raise BadRequest(invalid_value("pageToken"))
        page_size = int(params.get("pageSize") or 100)
        if page_size < 1 or page_size > 1000:
            raise BadRequest(invalid_value("pageSize"))
        cap = store.switches.get("max_page_size")
        if cap:
            page_size = min(page_size, int(cap))
        include_removed = params.get("includeRemoved", "true") != "false"
        collapse = store.switches.get("collapse_changes", True)
        position = int(token) - FIRST_CHANGE_TOKEN
        out = {"kind": "drive#changeList"}
        page = []
        if store.take_count_switch("empty_changes_page"):
            out["nextPageToken"] = token
        else:
            # Drive reports a file once, at its latest change, with its present state.
            latest = {c["fileId"]: n for n, c in enumerate(store.changes)}
            while position < len(store.changes) and len(page) < page_size:
                entry = store.changes[position]
                shown = not collapse or latest[entry["fileId"]] == position
                change = store.change_json(position)
                if shown and (include_removed or not change["removed"]):
                    page.append(change)
                position += 1
            if position < len(store.changes):
                out["nextPageToken"] = str(FIRST_CHANGE_TOKEN + position)
            else:
                out["newStartPageToken"] = str(store.change_head())
        out["changes"] = page
        sel = parse_fields(params.get("fields"))
        return json_reply(200, apply_fields(out, sel))

    def media(self, path, params):
        store = self.server.store
        file_id = urllib.parse.unquote(path[len("/drive/v3/files/"):])
        item = store.get(file_id)
        if item is None:
            return json_reply(404, not_found(file_id))
        if item["content"] is None:
            msg = "Only files with binary content can be downloaded. Use Export with Docs " \
                  "Editors files."
            return json_reply(403, google_error(403, msg, "fileNotDownloadable", location="alt"))
        if item["malware"] and params.get("acknowledgeAbuse") != "true":
            msg = "This file has been identified as malware or spam and cannot be downloaded."
            return json_reply(403, google_error(403, msg, "cannotDownloadAbusiveFile"))
        return Reply(200, self.media_body(item), content_type=item["mimeType"])

    def media_body(self, item):
        """The bytes a download of the item gets, bent by the "media_faults" switch: {id: {"trim":
        n (n bytes short), "extra": n (n bytes more), "revise": {"content", "modifiedTime"} (the
        item changes just before this download is served, as if edited right after its metadata
        was read; once), "count": k (downloads affected; absent: all)}}. The answer's
        Content-Length always matches the bytes sent."""
        store = self.server.store
        faults = store.switches.get("media_faults") or {}
        fault = faults.get(item["id"])
        if not fault:
            return item["content"]
        revise = fault.pop("revise", None)
        if revise is not None:
            content = revise.get("content", "")
            item["content"] = content.encode("utf-8") if isinstance(content, str) else content
            item["size"] = item["md5Checksum"] = None
            item["modifiedTime"] = time_arg(revise.get("modifiedTime"), now_ms())
            item["version"] += 1
            store.record_change(item["id"])
        body = item["content"]
        trim = int(fault.get("trim", 0))
        if trim:
            body = body[:max(0, len(body) - trim)]
        extra = int(fault.get("extra", 0))
        if extra:
            body = body + b"#" * extra
        if "count" in fault:
            fault["count"] = int(fault["count"]) - 1
            if fault["count"] <= 0:
                faults.pop(item["id"], None)
        elif not trim and not extra:
            faults.pop(item["id"], None)
        return body

    # -- Drive: changes to items ------------------------------------------------------------

    def parse_json_body(self, body):
        try:
            meta = json.loads(body.decode("utf-8")) if body.strip() else {}
        except (UnicodeDecodeError, ValueError):
            raise BadRequest(google_error(400, "Parse Error", "parseError"))
        if not isinstance(meta, dict):
            raise BadRequest(google_error(400, "Parse Error", "parseError"))
        return meta

    def apply_metadata(self, item, meta, params, uploading):
        """Applies a files.update/upload metadata object; raises BadRequest on a bad value."""
        store = self.server.store
        if "name" in meta:
            item["name"] = meta["name"]
        if "trashed" in meta:
            if not isinstance(meta["trashed"], bool):
                raise BadRequest(invalid_value("trashed"))
            item["trashed"] = meta["trashed"]
            item["explicitlyTrashed"] = meta["trashed"]
        if "mimeType" in meta and uploading:
            item["mimeType"] = meta["mimeType"]
        if "modifiedTime" in meta:
            try:
                stamp = parse_time(meta["modifiedTime"])
            except (ValueError, TypeError):
                raise BadRequest(google_error(
                    400, "Invalid value for modifiedTime: %s" % meta["modifiedTime"], "invalid",
                    location="modifiedTime"))
            ignore = store.switches.get("ignore_upload_mtime" if uploading
                                        else "ignore_patch_mtime")
            if not ignore:
                item["modifiedTime"] = stamp
        for parent in filter(None, params.get("addParents", "").split(",")):
            parent = store.resolve_id(parent)
            if parent not in store.items:
                raise BadRequest(not_found(parent))
            if parent not in item["parents"]:
                item["parents"].append(parent)
        for parent in filter(None, params.get("removeParents", "").split(",")):
            parent = store.resolve_id(parent)
            if parent in item["parents"]:
                item["parents"].remove(parent)

    def files_update(self, file_id, params, body):
        store = self.server.store
        item = store.get(file_id)
        if item is None:
            return json_reply(404, not_found(file_id))
        meta = self.parse_json_body(body)
        updated = copy.deepcopy(item)
        self.apply_metadata(updated, meta, params, uploading=False)
        updated["version"] += 1
        store.items[item["id"]] = updated
        store.forget_children()
        store.record_change(item["id"])
        if updated["trashed"] != item["trashed"]:
            store.cascade_trash(item["id"])
        return json_reply(200, apply_fields(store.file_json(updated),
                                            parse_fields(params.get("fields")) or
                                            {"kind": None, "id": None, "name": None,
                                             "mimeType": None}))

    def files_delete(self, file_id):
        store = self.server.store
        if store.get(file_id) is None:
            return json_reply(404, not_found(file_id))
        store.delete_tree(store.resolve_id(file_id))
        return Reply(204)

    def create_metadata_only(self, params, body):
        store = self.server.store
        meta = self.parse_json_body(body)
        spec = {"name": meta.get("name", "Untitled"), "parents": meta.get("parents", ["root"]),
                "mimeType": meta.get("mimeType", "application/octet-stream"),
                "modifiedTime": meta.get("modifiedTime")}
        if not spec["mimeType"].startswith(GOOGLE_APPS_PREFIX):
            spec["content"] = b""
        item = store.add_item(spec)
        return json_reply(200, apply_fields(store.file_json(item),
                                            parse_fields(params.get("fields"))))

    def new_file_spec(self, meta, content, declared_type=None):
        if not isinstance(meta.get("parents", []), list):
            raise BadRequest(invalid_value("parents"))
        spec = {"name": meta.get("name", "Untitled"), "parents": meta.get("parents") or ["root"]}
        mime = meta.get("mimeType") or declared_type
        if mime and mime != "*/*":
            spec["mimeType"] = mime
        if not (mime or "").startswith(GOOGLE_APPS_PREFIX):
            spec["content"] = content
            spec.setdefault("mimeType", mimetypes.guess_type(spec["name"])[0] or
                            "application/octet-stream")
        if "modifiedTime" in meta:
            try:
                parse_time(meta["modifiedTime"])
            except (ValueError, TypeError):
                raise BadRequest(invalid_value("modifiedTime"))
            if not self.server.store.switches.get("ignore_upload_mtime"):
                spec["modifiedTime"] = meta["modifiedTime"]
        return spec

    def upload_multipart(self, params, body):
        store = self.server.store
        ctype = self.headers.get("Content-Type", "")
        m = re.match(r'multipart/related;\s*boundary="?([^";]+)"?', ctype)
        if not m:
            raise BadRequest(google_error(400, "Bad content type. Please use multipart.",
                                          "badContent", location="Content-Type",
                                          location_type="header"))
        delimiter = b"--" + m.group(1).encode()
        pieces = body.split(delimiter)
        if len(pieces) < 3 or not pieces[-1].startswith(b"--"):
            raise BadRequest(google_error(400, "Malformed multipart body.", "badContent"))
        parts = []
        for piece in pieces[1:-1]:
            piece = piece[2:] if piece.startswith(b"\r\n") else piece
            head, sep, content = piece.partition(b"\r\n\r\n")
            if not sep:
                raise BadRequest(google_error(400, "Malformed multipart body.", "badContent"))
            if content.endswith(b"\r\n"):
                content = content[:-2]
            headers = {}
            for line in head.decode("latin-1").split("\r\n"):
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            parts.append((headers, content))
        meta = self.parse_json_body(parts[0][1])
        content = parts[1][1] if len(parts) > 1 else b""
        declared = parts[1][0].get("content-type") if len(parts) > 1 else None
        item = store.add_item(self.new_file_spec(meta, content, declared))
        return json_reply(200, apply_fields(store.file_json(item),
                                            parse_fields(params.get("fields"))))

    # -- resumable uploads ------------------------------------------------------------------

    def upload_start(self, path, params, body):
        store = self.server.store
        meta = self.parse_json_body(body)
        session = {"meta": meta, "data": bytearray(), "result": None,
                   "declared": self.headers.get("X-Upload-Content-Length"),
                   "declared_type": self.headers.get("X-Upload-Content-Type"),
                   "fields": params.get("fields")}
        if self.command == "PATCH":
            file_id = urllib.parse.unquote(path[len("/upload/drive/v3/files/"):])
            item = store.get(file_id)
            if item is None or not file_id:
                return json_reply(404, not_found(file_id))
            session["update"] = item["id"]
        else:
            if self.command != "POST" or path != "/upload/drive/v3/files":
                return json_reply(404, google_error(404, "Not Found", "notFound"))
            for parent in meta.get("parents") or []:
                if store.get(parent) is None:
                    return json_reply(404, not_found(parent))
        upload_id = "ADPycdFake%d" % store.next_token
        store.next_token += 1
        store.sessions[upload_id] = session
        raw_query = urllib.parse.urlsplit(self.path).query
        location = "%s%s?%s%supload_id=%s" % (store.base_url, path, raw_query,
                                               "&" if raw_query else "", upload_id)
        name = "location" if store.switches.get("lowercase_location") else "Location"
        return Reply(200, b"", [("X-GUploader-UploadID", upload_id), (name, location)])

    def upload_chunk(self, params, body):
        store = self.server.store
        session = store.sessions.get(params["upload_id"])
        if session is None:
            return json_reply(404, google_error(404, "Not Found", "notFound"))
        store.chunk_count += 1
        count = store.chunk_count
        gone = store.switches.get("session_gone")
        if gone and count >= gone["at"]:
            session["gone"] = True
            store.switches.pop("session_gone")
        if session.get("gone"):
            return json_reply(410, status_error(410))
        fail = store.switches.get("fail_chunk")
        if fail and fail["at"] <= count < fail["at"] + int(fail.get("count", 1)):
            status = int(fail.get("status", 503))
            return json_reply(status, status_error(status))
        if session["result"] is not None:
            return self.upload_done(session, params)
        crange = self.headers.get("Content-Range")
        data = session["data"]
        if crange is None:
            start, total = 0, len(body)
            data.clear()
        else:
            m = re.match(r"^bytes (?:(\d+)-(\d+)|\*)/(\d+|\*)$", crange.strip())
            if not m:
                raise BadRequest(google_error(400, "Failed to parse Content-Range header.",
                                              "badRequest"))
            total = None if m.group(3) == "*" else int(m.group(3))
            if m.group(1) is None:
                if body:
                    raise BadRequest(google_error(400, "Failed to parse Content-Range header.",
                                                  "badRequest"))
                start = len(data)
            else:
                start, end = int(m.group(1)), int(m.group(2))
                if end < start or end - start + 1 != len(body) or (
                        total is not None and end >= total):
                    raise BadRequest(google_error(400, "Failed to parse Content-Range header.",
                                                  "badRequest"))
        if start > len(data):
            raise BadRequest(google_error(
                400, "Invalid request. According to the Content-Range header, the upload offset "
                "is %d byte(s), which exceeds already uploaded size of %d byte(s)."
                % (start, len(data)), "badRequest"))
        accepted = memoryview(body)[len(data) - start:]  # bytes the session already has are skipped
        partial = store.switches.get("partial_chunk")
        if partial and count == partial["at"]:
            accepted = accepted[:int(partial.get("accept", len(accepted) // 2))]
        data += accepted
        if total is not None and len(data) >= total:
            failed = self.finish_upload(session)
            return failed or self.upload_done(session, params)
        headers = [("X-GUploader-UploadID", params["upload_id"])]
        if data:
            headers.append(("Range", "bytes=0-%d" % (len(data) - 1)))
        return Reply(308, b"", headers)

    def finish_upload(self, session):
        store = self.server.store
        content = bytes(session["data"])
        meta = session["meta"]
        if "update" in session:
            item = store.items.get(session["update"])
            if item is None:
                session["gone"] = True
                return json_reply(404, not_found(session["update"]))
            updated = copy.deepcopy(item)
            updated["content"] = content
            updated["size"] = updated["md5Checksum"] = None
            updated["modifiedTime"] = now_ms()
            self.apply_metadata(updated, meta, {}, uploading=True)
            updated["version"] += 1
            store.items[item["id"]] = updated
            store.forget_children()
            store.record_change(item["id"])
        else:
            updated = store.add_item(self.new_file_spec(meta, content, session["declared_type"]))
        delta = store.switches.get("wrong_final_size")
        if delta and updated["content"] is not None:
            updated["size"] = len(content) + int(delta)
        session["result"] = updated["id"]
        return None

    def upload_done(self, session, params):
        store = self.server.store
        item = store.items.get(session["result"])
        if item is None:
            return json_reply(404, not_found(session["result"]))
        status = int(store.switches.get("final_status") or 200)
        fields = params.get("fields") or session["fields"]
        return json_reply(status, apply_fields(store.file_json(item), parse_fields(fields) or {
            "kind": None, "id": None, "name": None, "mimeType": None}))

    # -- control interface ------------------------------------------------------------------

    def control(self, path, params, body):
        store = self.server.store
        method = self.command
        req = json.loads(body.decode("utf-8")) if body.strip() else {}
        if path == "reset" and method == "POST":
            store.reset()
            return json_reply(200, {"ok": True})
        if path == "config":
            if method == "POST":
                for key, value in req.items():
                    if key not in store.config:
                        raise KeyError(key)
                    store.config[key] = value
                if "account_email" in req:
                    store.items[ROOT_ID]["owners"] = [req["account_email"]]
            return json_reply(200, dict(store.config, root_id=ROOT_ID, base_url=store.base_url))
        if path == "users" and method == "POST":
            store.users.update(req)
            return json_reply(200, {"ok": True})
        if path == "items":
            if method == "GET":
                return json_reply(200, {"root_id": ROOT_ID,
                                        "items": [self.control_item(i)
                                                  for i in store.items.values()]})
            if method == "POST":
                specs = req if isinstance(req, list) else [req]
                ids = [store.add_item(self.seed_spec(s), s.get("record_change", True))["id"]
                       for s in specs]
                return json_reply(200, {"ids": ids, "id": ids[0] if ids else None})
        if path.startswith("items/"):
            file_id = urllib.parse.unquote(path[len("items/"):])
            item = store.get(file_id)
            if item is None:
                return json_reply(404, {"error": "no item %s" % file_id})
            if method == "GET":
                return json_reply(200, self.control_item(item))
            if method == "PATCH":
                spec = self.seed_spec(req)
                for key in ("name", "mimeType", "trashed", "malware", "owners", "size",
                            "md5Checksum", "content"):
                    if key in req or (key == "content" and "content_b64" in req):
                        item[key] = spec[key]
                if "content" in req or "content_b64" in req:
                    item["size"] = spec.get("size")
                    item["md5Checksum"] = spec.get("md5Checksum")
                if "parents" in req or "parent" in req:
                    item["parents"] = [store.resolve_id(p) for p in spec["parents"]]
                    store.forget_children()
                for key in ("modifiedTime", "createdTime"):
                    if req.get(key) is not None:
                        item[key] = time_arg(req[key], 0)
                    if key + "_text" in req:  # null: the real time again
                        item[key + "_text"] = req[key + "_text"]
                item["version"] += 1
                if req.get("record_change", True):
                    store.record_change(item["id"])
                if "trashed" in req:
                    item["explicitlyTrashed"] = item["trashed"]
                    store.cascade_trash(item["id"])
                return json_reply(200, self.control_item(item))
            if method == "DELETE":
                store.delete_tree(item["id"])
                return json_reply(200, {"ok": True})
        if path == "changes":
            if method == "POST":
                store.record_change(store.resolve_id(req["fileId"]), bool(req.get("removed")))
            return json_reply(200, {"head": str(store.change_head()),
                                    "first": str(FIRST_CHANGE_TOKEN),
                                    "changes": [dict(c, time=format_time(c["time"]))
                                                for c in store.changes]})
        if path == "requests":
            if method == "DELETE":
                store.requests = []
            return json_reply(200, {"requests": store.requests})
        if path == "stats":
            # Counts since the start or the last DELETE: requests per endpoint (of the request
            # log) with the times of the first and the last (epoch seconds, when the request had
            # been read), and connections opened by clients.
            counts, first, last = {}, {}, {}
            for entry in store.requests:
                name = entry["endpoint"]
                counts[name] = counts.get(name, 0) + 1
                first.setdefault(name, entry["time"])
                last[name] = entry["time"]
            reply = json_reply(200, {"connections": store.connections, "requests": counts,
                                     "first": first, "last": last})
            if method == "DELETE":
                store.requests = []
                store.connections = 0
            return reply
        if path == "inject" and method == "POST":
            out = req.get("body")
            if out is None:
                if "error" in req:
                    e = req["error"]
                    out = google_error(int(req["status"]), e.get("message", ""),
                                       e.get("reason", "unknown"), e.get("domain", "global"))
                elif int(req["status"]) >= 400:
                    out = status_error(int(req["status"]))
                else:
                    out = ""
            if not isinstance(out, str):
                out = json.dumps(out)
            store.injections.append({
                "endpoint": req.get("endpoint", "*"), "status": int(req["status"]), "body": out,
                "headers": req.get("headers", {}), "count": int(req.get("count", 1)),
                "path_contains": req.get("path_contains"),
                "content_type": req.get("content_type", "application/json; charset=UTF-8")})
            return json_reply(200, {"ok": True})
        if path == "switches":
            if method == "POST":
                for name, value in req.items():
                    store.set_switch(name, value)
            return json_reply(200, {"switches": store.switches,
                                    "chunk_requests": store.chunk_count})
        if path == "oauth/code" and method == "POST":
            code = req.get("code") or "4/fake-code-%d" % store.next_token
            store.next_token += 1
            store.codes.add(code)
            return json_reply(200, {"code": code})
        if path == "oauth/tokens" and method == "POST":
            access = req.get("access_token") or store.issue_access_token(None)
            expires_in = req.get("expires_in")
            store.access_tokens[access] = (time.time() + expires_in
                                           if expires_in is not None else None)
            refresh = req.get("refresh_token") or store.issue_refresh_token()
            store.refresh_tokens.add(refresh)
            return json_reply(200, {"access_token": access, "refresh_token": refresh})
        if path == "oauth/expire" and method == "POST":
            for token in store.access_tokens:
                store.access_tokens[token] = 0
            return json_reply(200, {"ok": True})
        if path == "oauth/revoke" and method == "POST":
            store.access_tokens.clear()
            store.refresh_tokens.clear()
            return json_reply(200, {"ok": True})
        return json_reply(404, {"error": "no control %s %s" % (method, path)})

    def seed_spec(self, req):
        spec = dict(req)
        if "content_b64" in req:
            spec["content"] = base64.b64decode(req["content_b64"])
        elif isinstance(req.get("content"), str):
            spec["content"] = req["content"].encode("utf-8")
        if "parent" in req:
            spec["parents"] = [req["parent"]]
        if "owner" in req:
            spec["owners"] = [req["owner"]]
        if req.get("folder"):
            spec["mimeType"] = FOLDER_MIME
        elif "content" not in spec and not spec.get("mimeType", "").startswith(
                GOOGLE_APPS_PREFIX) and spec.get("mimeType") not in (None, FOLDER_MIME):
            spec["content"] = b""
        spec.setdefault("content", None)
        return spec

    def control_item(self, item):
        out = self.server.store.file_json(item)
        out["malware"] = item["malware"]
        out["parents"] = list(item["parents"])
        if item["content"] is not None:
            out["content_b64"] = base64.b64encode(item["content"]).decode()
        return out


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def handle_error(self, request, client_address):
        # A client that went away with a kept connection (a daemon killed by a test) is no fault
        # of the fake; anything else still prints its trace.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def watch_parent(parent_pid, max_lifetime):
    deadline = time.time() + max_lifetime
    while time.time() < deadline:
        if parent_pid and (os.getppid() != parent_pid):
            break
        time.sleep(0.2)
    os._exit(0)


def watch_stdin():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except (OSError, ValueError):
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--parent-pid", type=int, default=0)
    parser.add_argument("--max-lifetime", type=float, default=3600)
    parser.add_argument("--no-stdin-watch", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    port = server.server_address[1]
    server.verbose = args.verbose
    server.store = Store("http://127.0.0.1:%d" % port)
    threading.Thread(target=watch_parent, args=(args.parent_pid, args.max_lifetime),
                     daemon=True).start()
    if not args.no_stdin_watch:
        threading.Thread(target=watch_stdin, daemon=True).start()
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    server.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    main()
