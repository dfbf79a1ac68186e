/*
    The trusted update-signing keys of one kind of build, compiled in from
    VRQ_UPDATE_PUBLIC_KEYS_TEXT (the CMake setting VRQ_UPDATE_PUBLIC_KEYS, the
    demo's generated key, or nothing for the tests).
*/
#include "UpdateTrust.h"
#include "UpdateKeysText.h"

#ifndef VRQ_UPDATE_PUBLIC_KEYS_TEXT
#error "VRQ_UPDATE_PUBLIC_KEYS_TEXT must be defined (empty for no key)"
#endif

extern "C" const char* vrqBuiltInUpdatePublicKeys()
{
    return VRQ_UPDATE_PUBLIC_KEYS_TEXT;
}
