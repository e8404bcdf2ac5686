// Reference counting of CoreFoundation objects.
#include "cf/CFObject.h"

extern "C" CFTypeRef CFRetain(CFTypeRef cf) {
    if (cf == nullptr) return nullptr;
    const CFObject* object = static_cast<const CFObject*>(cf);
    // Relaxed: taking a reference needs no ordering, only atomicity.
    const_cast<CFObject*>(object)->mRefs.fetch_add(1, std::memory_order_relaxed);
    return cf;
}

extern "C" void CFRelease(CFTypeRef cf) {
    if (cf == nullptr) return;
    CFObject* object = const_cast<CFObject*>(static_cast<const CFObject*>(cf));
    // Acq_rel: the last release must see every write made through other references.
    if (object->mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}
