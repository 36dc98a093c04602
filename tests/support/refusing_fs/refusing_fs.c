// A pass-through file system for tests that refuses what SMB/CIFS shares and FAT media refuse:
// hard links (EPERM), renames with flags such as RENAME_NOREPLACE (EINVAL, the kernel's answer for
// an unsupported flag) and syncs of a directory (EINVAL). It can also play a full disk: once a budget
// of written bytes is used up, writes, preallocations and new names answer ENOSPC.
//
//   refusing_fs MOUNTPOINT -f -o backing=DIR[,control=FILE][,life_fd=N][,refuse_link=0|1]
//               [,refuse_noreplace=0|1][,refuse_dir_fsync=0|1][,budget=BYTES] [fuse options]
//
// The refusals default to on, the budget to unlimited. CONTROL, when given, is a small text file
// ("refuse_link=1", "refuse_noreplace=1", "refuse_dir_fsync=1", "budget=none" or "budget=BYTES", one a
// line) that is read again whenever it has been replaced (its inode, size or time changed); each
// reading sets every option and starts the budget afresh. Writers replace it by a rename, so every
// call that begins after the rename sees the new options. LIFE_FD is the read end of a pipe whose
// writer is the test process: when it closes (the test ended or crashed) the daemon ends, and
// auto_unmount takes the mount away.
//
// The control file may also name one file as busy ("busy=NAME", a last path component): while it
// does, opens, renames and removals of any file of that name answer EBUSY, as a file another
// program holds open answers on a file system that refuses it (a Windows share's "in use").
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <inttypes.h>
#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

struct settings {
    char* backing;
    char* control;
    int life_fd;
    int refuse_link;
    int refuse_noreplace;
    int refuse_dir_fsync;
    char* budget;
};

static struct settings cli = {NULL, NULL, -1, 1, 1, 1, NULL};
static int backing_fd = -1;

// The options in force and the budget left; one lock, since the daemon serves calls on many threads.
static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
static int refuse_link = 1, refuse_noreplace = 1, refuse_dir_fsync = 1;
static int limited = 0;
static uint64_t budget_left = 0;
static struct stat control_seen;
static int control_read = 0;
static char busy_name[256] = "";

#define OPT(t, p, v) {t, offsetof(struct settings, p), v}
static const struct fuse_opt option_spec[] = {
    OPT("backing=%s", backing, 0),
    OPT("control=%s", control, 0),
    OPT("life_fd=%d", life_fd, 0),
    OPT("refuse_link=%d", refuse_link, 0),
    OPT("refuse_noreplace=%d", refuse_noreplace, 0),
    OPT("refuse_dir_fsync=%d", refuse_dir_fsync, 0),
    OPT("budget=%s", budget, 0),
    FUSE_OPT_END,
};

static int set_budget(const char* text) {
    if (text == NULL || strcmp(text, "none") == 0) {
        limited = 0;
        return 0;
    }
    char* end = NULL;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || end == text || (*end != '\0' && *end != '\n')) return -1;
    limited = 1;
    budget_left = v;
    return 0;
}

// Called with state_lock held: takes up the control file if it was replaced since the last reading.
static void refresh_options(void) {
    if (cli.control == NULL) return;
    struct stat st;
    if (stat(cli.control, &st) != 0) return;
    if (control_read && st.st_ino == control_seen.st_ino && st.st_size == control_seen.st_size &&
        st.st_mtim.tv_sec == control_seen.st_mtim.tv_sec && st.st_mtim.tv_nsec == control_seen.st_mtim.tv_nsec)
        return;
    FILE* f = fopen(cli.control, "r");
    if (f == NULL) return;
    char line[256];
    busy_name[0] = '\0';
    while (fgets(line, sizeof line, f) != NULL) {
        char* eq = strchr(line, '=');
        if (eq == NULL) continue;
        *eq = '\0';
        const char* value = eq + 1;
        if (strcmp(line, "refuse_link") == 0) refuse_link = atoi(value);
        else if (strcmp(line, "refuse_noreplace") == 0) refuse_noreplace = atoi(value);
        else if (strcmp(line, "refuse_dir_fsync") == 0) refuse_dir_fsync = atoi(value);
        else if (strcmp(line, "busy") == 0) {
            snprintf(busy_name, sizeof busy_name, "%s", value);
            busy_name[strcspn(busy_name, "\n")] = '\0';
        }
        else if (strcmp(line, "budget") == 0) {
            char v[64];
            snprintf(v, sizeof v, "%s", value);
            v[strcspn(v, "\n")] = '\0';
            if (set_budget(v) != 0) fprintf(stderr, "refusing_fs: bad budget in control file: %s\n", v);
        }
    }
    fclose(f);
    control_seen = st;
    control_read = 1;
}

static int read_flag(int* flag) {
    pthread_mutex_lock(&state_lock);
    refresh_options();
    int v = *flag;
    pthread_mutex_unlock(&state_lock);
    return v;
}

// How many of `wanted` bytes may still be written (all when unlimited); takes them from the budget.
static size_t take_budget(size_t wanted) {
    pthread_mutex_lock(&state_lock);
    refresh_options();
    size_t granted = wanted;
    if (limited) {
        if (budget_left < wanted) granted = (size_t)budget_left;
        budget_left -= granted;
    }
    pthread_mutex_unlock(&state_lock);
    return granted;
}

static void give_back_budget(size_t unused) {
    pthread_mutex_lock(&state_lock);
    if (limited) budget_left += unused;
    pthread_mutex_unlock(&state_lock);
}

// Whether `path` names the file the control file calls busy.
static int is_busy(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* name = slash != NULL ? slash + 1 : path;
    pthread_mutex_lock(&state_lock);
    refresh_options();
    int busy = busy_name[0] != '\0' && strcmp(name, busy_name) == 0;
    pthread_mutex_unlock(&state_lock);
    return busy;
}

// A new name needs space on a full disk too.
static int disk_full(void) {
    pthread_mutex_lock(&state_lock);
    refresh_options();
    int full = limited && budget_left == 0;
    pthread_mutex_unlock(&state_lock);
    return full;
}

// The path below the backing folder; the mount's root is the folder itself.
static const char* rel(const char* path) {
    while (*path == '/') ++path;
    return *path == '\0' ? "." : path;
}

#define ERR(expr) ((expr) == -1 ? -errno : 0)

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    // Show the backing folder as it is at every moment: tests change it behind the mount's back.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // Real inode numbers, so that callers can tell a file replaced under the same name.
    cfg->use_ino = 1;
    // Remove an unlinked open file at once instead of hiding it as .fuse_hidden* in the folder.
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    return NULL;
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    if (fi != NULL) return ERR(fstat((int)fi->fh, st));
    return ERR(fstatat(backing_fd, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int fs_access(const char* path, int mask) {
    return ERR(faccessat(backing_fd, rel(path), mask, AT_SYMLINK_NOFOLLOW));
}

static int fs_readlink(const char* path, char* buf, size_t size) {
    ssize_t n = readlinkat(backing_fd, rel(path), buf, size - 1);
    if (n == -1) return -errno;
    buf[n] = '\0';
    return 0;
}

struct dir_handle {
    DIR* dir;
};

static int fs_opendir(const char* path, struct fuse_file_info* fi) {
    int fd = openat(backing_fd, rel(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd == -1) return -errno;
    DIR* d = fdopendir(fd);
    if (d == NULL) {
        int e = errno;
        close(fd);
        return -e;
    }
    struct dir_handle* h = malloc(sizeof *h);
    if (h == NULL) {
        closedir(d);
        return -ENOMEM;
    }
    h->dir = d;
    fi->fh = (uint64_t)(uintptr_t)h;
    return 0;
}

static struct dir_handle* dir_of(struct fuse_file_info* fi) { return (struct dir_handle*)(uintptr_t)fi->fh; }

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
    (void)path;
    (void)offset;
    (void)flags;
    DIR* d = dir_of(fi)->dir;
    rewinddir(d);
    struct dirent* e;
    errno = 0;
    while ((e = readdir(d)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        st.st_mode = (mode_t)(DTTOIF(e->d_type));
        if (filler(buf, e->d_name, &st, 0, 0) != 0) break;
        errno = 0;
    }
    return errno != 0 ? -errno : 0;
}

static int fs_releasedir(const char* path, struct fuse_file_info* fi) {
    (void)path;
    struct dir_handle* h = dir_of(fi);
    closedir(h->dir);
    free(h);
    return 0;
}

static int fs_fsyncdir(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    // A share answers a directory sync like this; never ENOSYS, which the kernel would remember and
    // turn into success for every later sync.
    if (read_flag(&refuse_dir_fsync)) return -EINVAL;
    int fd = dirfd(dir_of(fi)->dir);
    return ERR(datasync ? fdatasync(fd) : fsync(fd));
}

static int fs_mknod(const char* path, mode_t mode, dev_t rdev) {
    if (disk_full()) return -ENOSPC;
    return ERR(mknodat(backing_fd, rel(path), mode, rdev));
}

static int fs_mkdir(const char* path, mode_t mode) {
    if (disk_full()) return -ENOSPC;
    return ERR(mkdirat(backing_fd, rel(path), mode));
}

static int fs_unlink(const char* path) {
    if (is_busy(path)) return -EBUSY;
    return ERR(unlinkat(backing_fd, rel(path), 0));
}

static int fs_rmdir(const char* path) { return ERR(unlinkat(backing_fd, rel(path), AT_REMOVEDIR)); }

static int fs_symlink(const char* target, const char* path) {
    if (disk_full()) return -ENOSPC;
    return ERR(symlinkat(target, backing_fd, rel(path)));
}

static int fs_rename(const char* from, const char* to, unsigned int flags) {
    if (is_busy(from)) return -EBUSY;
    if (flags != 0 && read_flag(&refuse_noreplace)) return -EINVAL;
    return ERR(renameat2(backing_fd, rel(from), backing_fd, rel(to), flags));
}

static int fs_link(const char* from, const char* to) {
    if (read_flag(&refuse_link)) return -EPERM;
    if (disk_full()) return -ENOSPC;
    return ERR(linkat(backing_fd, rel(from), backing_fd, rel(to), 0));
}

static int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    if (fi != NULL) return ERR(fchmod((int)fi->fh, mode));
    return ERR(fchmodat(backing_fd, rel(path), mode, 0));
}

static int fs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    if (fi != NULL) return ERR(fchown((int)fi->fh, uid, gid));
    return ERR(fchownat(backing_fd, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    if (fi != NULL) return ERR(ftruncate((int)fi->fh, size));
    int fd = openat(backing_fd, rel(path), O_WRONLY | O_NOFOLLOW);
    if (fd == -1) return -errno;
    int res = ERR(ftruncate(fd, size));
    close(fd);
    return res;
}

static int fs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    if (fi != NULL) return ERR(futimens((int)fi->fh, tv));
    return ERR(utimensat(backing_fd, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    if (disk_full()) return -ENOSPC;
    // The kernel has already resolved every link on the way; the flags (O_EXCL among them) go on.
    int fd = openat(backing_fd, rel(path), fi->flags | O_NOFOLLOW, mode);
    if (fd == -1) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
    if (is_busy(path)) return -EBUSY;
    int fd = openat(backing_fd, rel(path), fi->flags | O_NOFOLLOW);
    if (fd == -1) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int fs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n == -1 ? -errno : (int)n;
}

static int fs_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    size_t granted = take_budget(size);
    if (granted == 0 && size != 0) return -ENOSPC;
    ssize_t n = pwrite((int)fi->fh, buf, granted, offset);
    if (n == -1) {
        int e = errno;
        give_back_budget(granted);
        return -e;
    }
    give_back_budget(granted - (size_t)n);
    return (int)n;
}

static int fs_statfs(const char* path, struct statvfs* st) {
    (void)path;
    if (fstatvfs(backing_fd, st) == -1) return -errno;
    pthread_mutex_lock(&state_lock);
    refresh_options();
    if (limited && st->f_frsize != 0) {
        uint64_t blocks = budget_left / st->f_frsize;
        if (blocks < st->f_bavail) st->f_bavail = blocks;
        if (blocks < st->f_bfree) st->f_bfree = blocks;
    }
    pthread_mutex_unlock(&state_lock);
    return 0;
}

static int fs_flush(const char* path, struct fuse_file_info* fi) {
    (void)path;
    // Called at every close of a descriptor; closing a duplicate reports the backing file's errors.
    int fd = dup((int)fi->fh);
    if (fd == -1) return -errno;
    return ERR(close(fd));
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int fs_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    int fd = (int)fi->fh;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && read_flag(&refuse_dir_fsync)) return -EINVAL;
    return ERR(datasync ? fdatasync(fd) : fsync(fd));
}

static int fs_fallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
    (void)path;
    if (length < 0) return -EINVAL;
    // A preallocation either fits whole or fails.
    pthread_mutex_lock(&state_lock);
    refresh_options();
    int fits = !limited || budget_left >= (uint64_t)length;
    if (fits && limited) budget_left -= (uint64_t)length;
    pthread_mutex_unlock(&state_lock);
    if (!fits) return -ENOSPC;
    int res = ERR(fallocate((int)fi->fh, mode, offset, length));
    if (res != 0) give_back_budget((size_t)length);
    return res;
}

static const struct fuse_operations operations = {
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .mknod = fs_mknod,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .rename = fs_rename,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .flush = fs_flush,
    .release = fs_release,
    .fsync = fs_fsync,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
    .fsyncdir = fs_fsyncdir,
    .init = fs_init,
    .access = fs_access,
    .create = fs_create,
    .utimens = fs_utimens,
    .fallocate = fs_fallocate,
};

// Ends the daemon once the test process that started it is gone; auto_unmount then unmounts.
static void* watch_life(void* arg) {
    int fd = (int)(intptr_t)arg;
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    _exit(0);
    return NULL;
}

int main(int argc, char* argv[]) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &cli, option_spec, NULL) == -1) return 2;
    if (cli.backing == NULL) {
        fprintf(stderr, "refusing_fs: -o backing=DIR is required\n");
        return 2;
    }
    backing_fd = open(cli.backing, O_RDONLY | O_DIRECTORY);
    if (backing_fd == -1) {
        fprintf(stderr, "refusing_fs: cannot open %s: %s\n", cli.backing, strerror(errno));
        return 2;
    }
    refuse_link = cli.refuse_link;
    refuse_noreplace = cli.refuse_noreplace;
    refuse_dir_fsync = cli.refuse_dir_fsync;
    if (set_budget(cli.budget) != 0) {
        fprintf(stderr, "refusing_fs: bad budget: %s\n", cli.budget);
        return 2;
    }
    pthread_mutex_lock(&state_lock);
    refresh_options();
    pthread_mutex_unlock(&state_lock);
    if (cli.life_fd >= 0) {
        pthread_t t;
        if (pthread_create(&t, NULL, watch_life, (void*)(intptr_t)cli.life_fd) != 0) return 2;
        pthread_detach(t);
    }
    int res = fuse_main(args.argc, args.argv, &operations, NULL);
    fuse_opt_free_args(&args);
    free(cli.backing);
    free(cli.control);
    free(cli.budget);
    close(backing_fd);
    return res;
}
