"""Finding and loading libquorvane_s3 through ctypes.

The library keeps one server per process in process-wide state, so the
binding loads exactly one copy of it and hands every caller that same copy.
"""

import ctypes
import ctypes.util
import os
import threading

ENV_VAR = "QUORVANE_S3_LIB"
LIB_NAME = "quorvane_s3"
SONAME = "libquorvane_s3.so"

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
# The copy an installed package carries (its build puts it there).
BUNDLED_PATH = os.path.join(_PACKAGE_DIR, SONAME + ".1")
# bindings/python/quorvane_s3 -> the repository root's build/ directory.
BUILD_TREE_PATH = os.path.normpath(os.path.join(_PACKAGE_DIR, "..", "..", "..", "build", SONAME))

_EXPORTS = (
    # name, result type, argument types
    ("s3_server_start_ex", ctypes.c_int,
     [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]),
    ("s3_server_start", ctypes.c_int,
     [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]),
    ("s3_server_stop", ctypes.c_int, []),
    ("s3_server_status", ctypes.c_int, []),
    ("s3_last_error", ctypes.c_char_p, []),
    ("s3_version", ctypes.c_char_p, []),
    ("s3_list_buckets_json", ctypes.c_char_p, []),
    ("s3_list_objects_json", ctypes.c_char_p, [ctypes.c_char_p]),
    ("s3_get_stats_json", ctypes.c_char_p, []),
)

_load_lock = threading.Lock()
_loaded = None       # the ctypes.CDLL in use
_loaded_path = None  # the path it came from


class LibraryNotFoundError(OSError):
    """The shared library could not be found or loaded; the message names every place tried."""


def _open(path):
    """The CDLL at path with its prototypes set; raises OSError with the reason."""
    lib = ctypes.CDLL(path)
    missing = []
    for name, restype, argtypes in _EXPORTS:
        try:
            fn = getattr(lib, name)
        except AttributeError:
            missing.append(name)
            continue
        fn.restype = restype
        fn.argtypes = argtypes
    if missing:
        raise OSError("%s does not export %s" % (path, ", ".join(missing)))
    return lib


def _candidates(path):
    """(description, path or None) in search order; an explicit choice is the only candidate."""
    if path is not None:
        yield "explicit path %s" % path, path
        return
    env = os.environ.get(ENV_VAR)
    if env:
        yield "%s=%s" % (ENV_VAR, env), env
        return
    yield "%s: not set" % ENV_VAR, None
    if os.path.exists(BUNDLED_PATH):
        yield "bundled %s" % BUNDLED_PATH, BUNDLED_PATH
    else:
        yield "bundled %s: no such file" % BUNDLED_PATH, None
    if os.path.exists(BUILD_TREE_PATH):
        yield "build tree %s" % BUILD_TREE_PATH, BUILD_TREE_PATH
    else:
        yield "build tree %s: no such file" % BUILD_TREE_PATH, None
    # find_library runs ldconfig, so it is asked only when the build tree had nothing.
    found = ctypes.util.find_library(LIB_NAME)
    if found:
        yield "system library path: %s" % found, found
    else:
        yield "system library path: ctypes.util.find_library(%r) found nothing" % LIB_NAME, None


def load_library(path=None):
    """The loaded library. path, when given, must name the library file to use.

    Without a path: the file named by QUORVANE_S3_LIB when set, else the copy
    inside this package (an installed package carries one), else the build
    tree this package sits in (build/libquorvane_s3.so at the repository
    root), else the system's library path. Once loaded, the same library is
    returned; asking for a different file afterwards raises RuntimeError,
    since two copies would each run a server of their own.
    """
    global _loaded, _loaded_path
    if path is not None:
        path = os.fsdecode(os.fspath(path))
        if not path or "\0" in path:
            raise ValueError("library path must be a non-empty text without NUL characters")
    with _load_lock:
        if _loaded is not None:
            if path is not None and os.path.realpath(path) != os.path.realpath(_loaded_path):
                raise RuntimeError("quorvane_s3 library already loaded from %s; cannot also load %s"
                                   % (_loaded_path, path))
            return _loaded
        tried = []
        for what, candidate in _candidates(path):
            if candidate is None:
                tried.append(what)
                continue
            try:
                lib = _open(candidate)
            except OSError as e:
                tried.append("%s: %s" % (what, e))
                continue
            _loaded, _loaded_path = lib, candidate
            return lib
        raise LibraryNotFoundError("cannot load the quorvane_s3 library; tried:\n  " + "\n  ".join(tried))


def loaded_path():
    """The file the library was loaded from, or None before loading."""
    return _loaded_path
