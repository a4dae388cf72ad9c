/* Lists a tree on the emulated board, one line per entry, sorted by path:
 *   PATH TYPE MODE UID GID SIZE MTIME FATATTR TARGET
 * TYPE is d, f, l or o; MODE the permission bits in octal; MTIME the
 * modification time in local time with its offset, 2024-03-15T10:30:00+0000
 * (the board has no time zone: UTC); FATATTR the attribute word the FAT driver reports through
 * FAT_IOCTL_GET_ATTRIBUTES in hexadecimal, or "-" where the file system has
 * none (and for links, which the ioctl would follow); TARGET the link target
 * or "-". Paths are relative to the root given, the root itself is ".".
 * With --xattr the attribute word is taken from the extended attribute
 * user.fat.attributes where the ioctl has none, as a simulated instrument
 * keeps it; so the two listings compare line by line.
 * Built statically for the board by scripts/board-vm.sh. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static char typeOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return 'd';
    if (S_ISREG(mode))
        return 'f';
    if (S_ISLNK(mode))
        return 'l';
    return 'o';
}

static int useXattr;

static int byName(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

static int list(const char *root, const char *relative)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", root, relative);
    struct stat st;
    if (lstat(path, &st) != 0) {
        perror(path);
        return 1;
    }
    char fat[16] = "-";
    char target[4096] = "-";
    if (S_ISLNK(st.st_mode)) {
        ssize_t n = readlink(path, target, sizeof target - 1);
        target[n < 0 ? 0 : n] = 0;
    } else {
        int fd = open(path, O_RDONLY | O_NOFOLLOW);
        __u32 word = 0;
        if (fd >= 0 && ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &word) == 0)
            snprintf(fat, sizeof fat, "0x%02x", (unsigned)word);
        else if (useXattr) {
            char value[16];
            ssize_t n = lgetxattr(path, "user.fat.attributes", value, sizeof value - 1);
            if (n > 0) {
                value[n] = 0;
                snprintf(fat, sizeof fat, "0x%02x", (unsigned)strtoul(value, NULL, 10));
            }
        }
        if (fd >= 0)
            close(fd);
    }
    char mtime[32] = "-";
    struct tm local;
    if (localtime_r(&st.st_mtime, &local))
        strftime(mtime, sizeof mtime, "%Y-%m-%dT%H:%M:%S%z", &local);
    printf("%s %c %04o %u %u %lld %s %s %s\n", relative, typeOf(st.st_mode), (unsigned)(st.st_mode & 07777),
           (unsigned)st.st_uid, (unsigned)st.st_gid, S_ISDIR(st.st_mode) ? 0LL : (long long)st.st_size, mtime,
           fat, target);
    if (!S_ISDIR(st.st_mode))
        return 0;

    DIR *dir = opendir(path);
    if (!dir) {
        perror(path);
        return 1;
    }
    char **names = NULL;
    size_t count = 0;
    struct dirent *e;
    while ((e = readdir(dir))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strcmp(e->d_name, "lost+found"))
            continue;
        names = realloc(names, (count + 1) * sizeof *names);
        names[count++] = strdup(e->d_name);
    }
    closedir(dir);
    qsort(names, count, sizeof *names, byName);
    int failed = 0;
    for (size_t i = 0; i < count; ++i) {
        char child[4096];
        if (!strcmp(relative, "."))
            snprintf(child, sizeof child, "%s", names[i]);
        else
            snprintf(child, sizeof child, "%s/%s", relative, names[i]);
        failed |= list(root, child);
        free(names[i]);
    }
    free(names);
    return failed;
}

int main(int argc, char **argv)
{
    if (argc == 3 && !strcmp(argv[1], "--xattr")) {
        useXattr = 1;
        --argc;
        ++argv;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: board-tree [--xattr] ROOT\n");
        return 2;
    }
    return list(argv[1], ".");
}
