// The driver's kernel gate: refuses what the fanotify road cannot hold for a user whose policy
// refuses content without a hash (an exec or an executable mapping of a memfd, of a kernel-internal
// mount or of a mount the driver holds no mark on), and, for every user, an exec whose file changed
// since it was handed to the service for its verdict. Root and the agent's own processes pass.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "KernelGateMaps.h"

#define EPERM 1
#define PROT_EXEC 0x4
#define CTIME_QUERIED (1U << 31)

char LICENSE[] SEC("license") = "GPL";

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct gate_config);
} gate_config SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, GATE_MAX_USERS);
    __type(key, __u32);
    __type(value, __u32);
} refusing_users SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, GATE_MAX_AGENT);
    __type(key, __u32);
    __type(value, __u32);
} agent_tgids SEC(".maps");

// The mounts the driver holds starts on, by their id that is never reused (the plain id before
// 6.8, which the driver then uses too).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, GATE_MAX_MARKED);
    __type(key, __u64);
    __type(value, __u32);
} marked_mounts SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, GATE_MAX_STAMPS);
    __type(key, struct file_key);
    __type(value, struct file_stamp);
} exec_stamps SEC(".maps");

// Inode time fields of other kernels: 6.11 and later keep seconds and nanoseconds apart, 6.6 to
// 6.10 name the timespec __i_ctime, earlier ones i_ctime.
struct inode___split {
    time64_t i_ctime_sec;
    u32 i_ctime_nsec;
} __attribute__((preserve_access_index));
struct inode___hidden {
    struct timespec64 __i_ctime;
} __attribute__((preserve_access_index));
struct inode___plain {
    struct timespec64 i_ctime;
} __attribute__((preserve_access_index));

static __always_inline void read_ctime(struct inode *inode, struct file_stamp *stamp) {
    if (bpf_core_field_exists(struct inode___split, i_ctime_sec)) {
        struct inode___split *split = (void *)inode;
        stamp->ctime_sec = BPF_CORE_READ(split, i_ctime_sec);
        stamp->ctime_nsec = BPF_CORE_READ(split, i_ctime_nsec) & ~CTIME_QUERIED;
    } else if (bpf_core_field_exists(struct inode___hidden, __i_ctime)) {
        struct inode___hidden *hidden = (void *)inode;
        stamp->ctime_sec = BPF_CORE_READ(hidden, __i_ctime.tv_sec);
        stamp->ctime_nsec = BPF_CORE_READ(hidden, __i_ctime.tv_nsec);
    } else {
        struct inode___plain *plain = (void *)inode;
        stamp->ctime_sec = BPF_CORE_READ(plain, i_ctime.tv_sec);
        stamp->ctime_nsec = BPF_CORE_READ(plain, i_ctime.tv_nsec);
    }
}

static __always_inline bool agent_own(void) {
    __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    return bpf_map_lookup_elem(&agent_tgids, &tgid) != NULL;
}

// Whether the current user's policy refuses content without a hash (root never: root can detach
// the gate anyway).
static __always_inline bool user_refuses(void) {
    struct task_struct *task = bpf_get_current_task_btf();
    __u32 uid = BPF_CORE_READ(task, cred, euid.val);
    if (uid == 0) return false;
    __u32 *named = bpf_map_lookup_elem(&refusing_users, &uid);
    if (named) return *named != 0;
    __u32 zero = 0;
    struct gate_config *config = bpf_map_lookup_elem(&gate_config, &zero);
    return config && config->refuse_by_default;
}

struct mount___unique {
    u64 mnt_id_unique;
} __attribute__((preserve_access_index));

// A file on a mount the driver holds no mark on: memfd and other kernel-internal mounts included.
static __always_inline bool unmarked(struct file *file) {
    struct vfsmount *vfs = BPF_CORE_READ(file, f_path.mnt);
    struct mount *mount = (void *)((char *)vfs - bpf_core_field_offset(struct mount, mnt));
    __u64 id = 0;
    if (bpf_core_field_exists(struct mount___unique, mnt_id_unique)) {
        id = BPF_CORE_READ((struct mount___unique *)mount, mnt_id_unique);
    } else {
        id = (__u32)BPF_CORE_READ(mount, mnt_id);
    }
    return bpf_map_lookup_elem(&marked_mounts, &id) == NULL;
}

static __always_inline bool changed_since_allowed(struct file *file) {
    struct inode *inode = BPF_CORE_READ(file, f_inode);
    struct file_key key = {};
    key.inode = BPF_CORE_READ(inode, i_ino);
    key.device = BPF_CORE_READ(inode, i_sb, s_dev);
    struct file_stamp *allowed = bpf_map_lookup_elem(&exec_stamps, &key);
    if (!allowed) return false;
    struct file_stamp now = {};
    read_ctime(inode, &now);
    return now.ctime_sec != allowed->ctime_sec || now.ctime_nsec != allowed->ctime_nsec;
}

// What an earlier program on the hook answered, kept (a refusal is never undone), in the range
// the kernel takes from an LSM program.
static __always_inline int earlier(int ret) {
    if (ret < -4095 || ret > 0) return -EPERM;
    return ret;
}

static __always_inline int judge_executable(struct file *file) {
    if (!file || agent_own()) return 0;
    return user_refuses() && unmarked(file) ? -EPERM : 0;
}

SEC("lsm/bprm_check_security")
int BPF_PROG(gate_exec, struct linux_binprm *bprm, int ret) {
    if (ret != 0) return earlier(ret);
    struct file *file = BPF_CORE_READ(bprm, file);
    if (!file || agent_own()) return 0;
    if (changed_since_allowed(file)) return -EPERM;
    return judge_executable(file);
}

SEC("lsm/mmap_file")
int BPF_PROG(gate_mmap, struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags, int ret) {
    if (ret != 0) return earlier(ret);
    if (!(prot & PROT_EXEC)) return 0;
    return judge_executable(file);
}

SEC("lsm/file_mprotect")
int BPF_PROG(gate_mprotect, struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot, int ret) {
    if (ret != 0) return earlier(ret);
    if (!(prot & PROT_EXEC)) return 0;
    return judge_executable(BPF_CORE_READ(vma, vm_file));
}
