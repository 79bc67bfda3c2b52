"""Secrets kept out of the trace, by name: the same rules as the native encoder's.

A value whose name (a variable, a dict key, an attribute, a header, a URL's query parameter) is on
the denylist is recorded as "[scrubbed]"; so is the password in a URL ("scheme://user:pass@host").
A name matches when, with leading underscores dropped, lowercased (ASCII) and with "-" read as
"_", it equals an entry, or ends with "_" and one of the suffix entries. `[tool.jarn] scrub =
[...]` adds exact entries; `scrub = false` turns scrubbing off.

The profiler core does this natively for the values it records. The plugins use this module for
what they take apart themselves: the positional parameters of an SQL statement and the query of
a request's path.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Sequence
from typing import Any

MARKER = "[scrubbed]"
LONGEST_NAME = 64

DENYLIST = (
    "password", "passwd", "pwd", "secret", "token", "api_key", "apikey", "access_key", "auth", "authorization",
    "cookie", "set_cookie", "sessionid", "session_key", "csrf", "csrf_token", "csrftoken", "x_api_key",
    "private_key", "credit_card", "card_number", "credentials",
    "http_authorization", "http_proxy_authorization", "proxy_authorization", "http_cookie",  # as a WSGI environ names them
)  # fmt: skip
SUFFIXES = ("password", "secret", "token", "api_key", "private_key")

_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ-", "abcdefghijklmnopqrstuvwxyz_")
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.\-]{0,31}://")


def normalise(name: str) -> str:
    return name.lstrip("_").translate(_LOWER)


class Rules:
    """What is scrubbed: the denylist and `extra` names, or nothing when `enabled` is false."""

    def __init__(self, extra: Iterable[str] = (), enabled: bool = True) -> None:
        self.enabled = enabled
        self.extra = tuple(sorted({normalise(n) for n in extra if normalise(n)}))
        self._names = frozenset(DENYLIST) | frozenset(self.extra)

    @classmethod
    def from_config(cls, config: Any) -> Rules:
        """The rules of a configuration's "scrub" key: a list of extra names, true, or false."""
        setting = config.get("scrub", True) if isinstance(config, dict) else True
        if setting is False:
            return cls(enabled=False)
        return cls(setting if isinstance(setting, list | tuple) else ())

    def matches(self, name: str) -> bool:
        if not self.enabled or not name or len(name.encode("utf-8", "surrogatepass")) > LONGEST_NAME:
            return False
        if normalise(name) in self._names:
            return True
        whole = name.translate(_LOWER)
        return any(whole.endswith("_" + suffix) for suffix in SUFFIXES)

    def url(self, text: str) -> str:
        """`text` with a URL's password and the values of listed query parameters scrubbed."""
        if not self.enabled or not _URL.match(text):
            return text
        start = text.index("://") + 3
        fragment = text.find("#", start)
        fragment = len(text) if fragment < 0 else fragment
        end = min((i for i in (text.find(c, start) for c in "/?#") if i >= 0), default=len(text))
        head, host = text[:start], text[start:end]
        at = host.rfind("@")
        colon = host.find(":", 0, at) if at >= 0 else -1
        if colon >= 0 and colon + 1 < at:
            host = host[: colon + 1] + MARKER + host[at:]
        query = text.find("?", end)
        query = fragment if query < 0 or query > fragment else query
        out = [head, host, text[end:query]]
        if query < fragment:
            params = text[query + 1 : fragment].split("&")
            kept = []
            for param in params:
                name, equals, value = param.partition("=")
                kept.append(f"{name}={MARKER}" if equals and value and self.matches(name) else param)
            out.append("?" + "&".join(kept))
        out.append(text[fragment:])
        return "".join(out)

    def path(self, text: str) -> str:
        """A request's path with the values of listed query parameters scrubbed."""
        path, question, query = text.partition("?")
        if not question or not self.enabled:
            return text
        return self.url("http://h" + path + question + query)[len("http://h") :]


_PLACEHOLDER = re.compile(r"%s|\?|%\(\w+\)s|:\w+|\$\d+")
# What comes before a placeholder that stands for a plain column: "password = ", "t.token <> ",
# '"key" LIKE ', "pin IN (" (and, within that list, the placeholders after it).
_COLUMN_BEFORE = re.compile(r"""[`"\[]?(\w+)[`"\]]?\s*(?:=|<>|!=|\bLIKE|\bIN\s*\()\s*$""", re.I)
_LIST_GOES_ON = re.compile(r"^\s*,\s*$")
_SQL_INSERT = re.compile(r"^\s*INSERT\s+INTO\s+[\w.`\"\[\]]+\s*\(([^()]*)\)\s*VALUES\s*\(([^()]*)\)\s*$", re.I | re.S)


def sql_parameters(rules: Rules, sql: str, params: Any) -> Any:
    """`params` of `sql` with the secret ones scrubbed: by name for a mapping; for a sequence,
    those whose placeholder follows a plain column name on the list (`password = %s`, or the
    column lists of `INSERT INTO t (a, password) VALUES (%s, %s)`). Anything else is kept."""
    if not rules.enabled or not isinstance(sql, str):
        return params
    if isinstance(params, dict):
        return {k: MARKER if isinstance(k, str) and rules.matches(k) else v for k, v in params.items()}
    if not isinstance(params, list | tuple):
        return params
    names = _positional_names(sql)
    if names is None or not any(n is not None and rules.matches(n) for n in names):
        return params
    return [MARKER if i < len(names) and names[i] is not None and rules.matches(names[i]) else v for i, v in enumerate(params)]


def _positional_names(sql: str) -> list[str | None] | None:
    """The column each positional placeholder stands for (None where it is not plain), in order;
    None when the statement names its parameters."""
    insert = _SQL_INSERT.match(sql)
    if insert:
        columns = [c.strip().strip('`"[]') for c in insert.group(1).split(",")]
        values = [v.strip() for v in insert.group(2).split(",")]
        if len(columns) == len(values):
            return [c if _is_placeholder(v) else None for c, v in zip(columns, values) if _is_placeholder(v)]
    text = _without_strings(sql)
    names: list[str | None] = []
    after = 0  # where the text before the next placeholder starts
    in_list: str | None = None  # the column of the IN (...) list the last placeholder was in
    for found in _PLACEHOLDER.finditer(text):
        if found.group().startswith(("%(", ":")):
            return None
        before = text[after : found.start()]
        column = _COLUMN_BEFORE.search(before)
        if column:
            name: str | None = column.group(1)
            in_list = name if before.rstrip().endswith("(") else None
        elif in_list is not None and _LIST_GOES_ON.match(before):
            name = in_list
        else:
            name = in_list = None
        names.append(name)
        after = found.end()
    return names


def _is_placeholder(text: str) -> bool:
    return text in ("%s", "?") or bool(re.fullmatch(r"\$\d+", text))


def _without_strings(sql: str) -> str:
    # Quoted literals may hold "?" or "%s" that are not placeholders.
    return re.sub(r"'(?:[^']|'')*'", "''", sql)


def scrub_pairs(rules: Rules, pairs: Sequence[tuple[str, Any]]) -> list[tuple[str, Any]]:
    """Header-like (name, value) pairs with the values of listed names scrubbed."""
    return [(k, MARKER if isinstance(k, str) and rules.matches(k) else v) for k, v in pairs]
