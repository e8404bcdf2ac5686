/*
 * The component manager through which the input audio unit is found and
 * opened.
 *
 * Threads: any control thread. Real-time: no.
 */
#ifndef PLATFORM_CORESERVICES_H
#define PLATFORM_CORESERVICES_H

#include <CoreAudio/CoreAudioTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ComponentDescription {
    OSType componentType;
    OSType componentSubType;
    OSType componentManufacturer;
    UInt32 componentFlags;
    UInt32 componentFlagsMask;
} ComponentDescription;

typedef struct ComponentRecord* Component;
typedef struct ComponentInstanceRecord* ComponentInstance;

/* The next component after aComponent (null: the first) that matches the
 * description; null when there is none. */
Component FindNextComponent(Component aComponent, ComponentDescription* looking);
/* 0, or a negative error: the instance is then null. */
OSErr OpenAComponent(Component aComponent, ComponentInstance* ci);
OSErr CloseComponent(ComponentInstance aComponentInstance);

enum { badComponentInstance = -2147450880, badComponentSelector = -2147450879 };
enum { couldNotOpenComponent = -108 };

#ifdef __cplusplus
}
#endif

#endif
