"""Where the server is: host and port, and how both are shown."""

import socket


def show(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def parse_server(text: str, default_port: int = 8080):
    """(host, port) of "HOST:PORT", "[IPv6]:PORT", "HOST" or a bare IPv6
    address; ValueError with the command line client's text otherwise."""

    def invalid(why):
        return ValueError(f'invalid server address "{text}": {why}')

    port_text = None
    if text.startswith("["):
        close = text.find("]")
        if close < 0:
            raise invalid("missing ']'")
        host, rest = text[1:close], text[close + 1:]
        if rest:
            if not rest.startswith(":"):
                raise invalid("expected ':' after ']'")
            port_text = rest[1:]
    elif text.count(":") == 1:
        host, port_text = text.split(":")
    else:
        host = text
    if not host:
        raise invalid("missing host")
    if port_text is None:
        return host, default_port
    if not port_text.isascii() or not port_text.isdigit() or not 1 <= int(port_text) <= 65535:
        raise invalid("the port must be a number from 1 to 65535")
    return host, int(port_text)


def bracketed_port_hint(text: str) -> str:
    """For a bare IPv6 address whose last group reads as a port ("::1:8080",
    which is taken as the address ::1:8080 on the default port), the
    bracketed form that was likely meant ("[::1]:8080"); "" otherwise."""
    if not text or text.startswith("[") or text.count(":") < 2:
        return ""
    host, _, port = text.rpartition(":")
    if not port.isascii() or not port.isdigit() or not 1 <= int(port) <= 65535:
        return ""
    try:
        socket.inet_pton(socket.AF_INET6, host)
    except (OSError, ValueError):
        return ""
    return f"[{host}]:{int(port)}"
