// Until the world's fault table is linked in, no call of the file services fails.
#include <SimWorld/SimWorld.h>

extern "C" __attribute__((weak)) OSStatus SimWorldCheckFault(SimFaultPoint, AudioObjectID, UInt32, UInt32) {
    return 0;
}
