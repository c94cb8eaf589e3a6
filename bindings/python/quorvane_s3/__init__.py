"""quorvane_s3: an S3-compatible server that runs inside this Python process.

    from quorvane_s3 import Server
    with Server("/tmp/store") as s3:
        print(s3.url, s3.stats())
"""

from ._library import LibraryNotFoundError, load_library
from .server import Server, ServerError, last_error, version

__all__ = ["Server", "ServerError", "LibraryNotFoundError", "load_library", "last_error", "version"]
