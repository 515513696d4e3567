#pragma once

#include <cstdint>

namespace lattice {

// Gives pointers a 32-bit handle, because structure images keep the devices' 32-bit layout.
// A handle is a slot index plus one; 0 means no pointer. The slots exist between create and
// destroy (middleware start and stop); every operation holds one mutex throughout.
class PointerWrapperHelper {
public:
    static void create();
    static void destroy();

    // 0 for no pointer or when every slot is taken.
    static uint32_t allocate(void* pointer);
    // Frees the handle's slot and wraps the pointer, if any, in a new one; answers the new
    // handle, or 0. With the middleware down, releasing answers the handle unchanged.
    static uint32_t overwrite(uint32_t handle, void* pointer);
    // Null for 0 and for a slot not in use.
    static void* get(uint32_t handle);
};

}  // namespace lattice
