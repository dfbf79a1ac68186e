# cmake -P: the demo key library's header from the demo's .pub file.
# In: PUBLIC_KEY_FILE, OUT.
file (STRINGS "${PUBLIC_KEY_FILE}" _lines)
list (LENGTH _lines _count)
if (NOT _count EQUAL 2)
    message (FATAL_ERROR "${PUBLIC_KEY_FILE} is not a public key file")
endif()
list (GET _lines 1 _key)
if (NOT _key MATCHES "^RW[A-Za-z0-9+/]+$")
    message (FATAL_ERROR "${PUBLIC_KEY_FILE}: not a minisign public key line")
endif()
file (WRITE "${OUT}.new" "// Generated: the demo's public signing key.\n#pragma once\n#define VRQ_UPDATE_PUBLIC_KEYS_TEXT \"${_key}\"\n")
file (COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file (REMOVE "${OUT}.new")
