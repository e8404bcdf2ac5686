/*
 * Counting semaphores of the platform's kernel.
 *
 * semaphore_signal is real-time safe (it never blocks and does not
 * allocate); semaphore_wait blocks until the count is above zero. The
 * simulated world counts the threads blocked in semaphore_wait, so a test
 * can wait until every such thread has nothing left to take
 * (SimWorldWaitIdle).
 * Threads: any.
 * Results: KERN_SUCCESS or KERN_INVALID_ARGUMENT.
 */
#ifndef PLATFORM_MACH_H
#define PLATFORM_MACH_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
typedef unsigned int mach_port_t;
typedef mach_port_t task_t;
typedef struct semaphore_record* semaphore_t;

enum { KERN_SUCCESS = 0, KERN_INVALID_ARGUMENT = 4, KERN_RESOURCE_SHORTAGE = 6 };
enum { SYNC_POLICY_FIFO = 0 };

task_t mach_task_self(void);
kern_return_t semaphore_create(task_t task, semaphore_t* semaphore, int policy, int value);
kern_return_t semaphore_destroy(task_t task, semaphore_t semaphore);
kern_return_t semaphore_signal(semaphore_t semaphore);
kern_return_t semaphore_wait(semaphore_t semaphore);

#ifdef __cplusplus
}
#endif

#endif
