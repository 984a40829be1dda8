/* Preloaded in quor-sim's qemu-armel guest.  The appliance kernel's system
 * call 405 reserves and releases the flash driver's buffer; on a mainline ARM
 * kernel 405 is clock_adjtime64, which the updater's call would reach and
 * fail with EFAULT.  Here 405 answers as on a kernel without the call
 * (ENOSYS), which the updater accepts, as it gets on x86-64.  Every other
 * call goes to the C library's syscall(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>

long syscall(long number, ...)
{
    static long (*real)(long, ...);
    va_list ap;
    long a[6];
    int i;

    if (number == 405) {
        errno = ENOSYS;
        return -1;
    }
    if (!real)
        real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    va_start(ap, number);
    for (i = 0; i < 6; i++)
        a[i] = va_arg(ap, long);
    va_end(ap);
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
