#include "files/RecordingLock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>

#if defined(F_OFD_SETLK)

namespace {

struct flock WholeFile(short type) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far the file grows
    return lock;
}

}  // namespace

bool MarkRecording(int fd) {
    struct flock lock = WholeFile(F_WRLCK);
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool IsBeingRecorded(int fd) {
    // Asks whether a reader's lock would be granted; takes none.
    struct flock lock = WholeFile(F_RDLCK);
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

#else

bool MarkRecording(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool IsBeingRecorded(int fd) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

#endif
