# The addon and the library's own sources, compiled together: the source list
# comes from a walk of the library's src/ tree (scripts/sources.js), never from
# a list kept here.
{
  "targets": [
    {
      "target_name": "quorvane_s3",
      "sources": [
        "addon/addon.cc",
        "<!@(node scripts/sources.js sources)"
      ],
      "include_dirs": [
        "<!(node -p \"require('node-addon-api').include_dir\")",
        "<!@(node scripts/sources.js include)"
      ],
      "defines": ["NAPI_VERSION=8", "NAPI_CPP_EXCEPTIONS"],
      # The library is C++17 with exceptions (it catches allocation failures
      # inside); Node's defaults are a GNU dialect without them.
      "cflags!": ["-fno-exceptions"],
      "cflags_cc!": ["-fno-exceptions", "-fno-rtti", "-std=gnu++17", "-std=gnu++20"],
      "cflags": ["-fvisibility=hidden", "-Wall", "-Wextra", "<!@(pkg-config --cflags yyjson)"],
      "cflags_cc": ["-std=c++17", "-fexceptions", "-fvisibility-inlines-hidden"],
      # Only the two Node-API entry points leave the addon, so no symbol of the
      # library's can meet another copy of it in the same process.
      "ldflags": ["-pthread", "-Wl,--version-script=<(module_root_dir)/addon/exports.map"],
      "libraries": ["<!@(pkg-config --libs yyjson)", "-pthread"]
    }
  ]
}
