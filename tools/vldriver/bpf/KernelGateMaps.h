/* The maps' records, shared by the BPF program and the driver's loader (plain C). */
#ifndef VLDRIVER_KERNEL_GATE_MAPS_H
#define VLDRIVER_KERNEL_GATE_MAPS_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

/* gate_config[0] */
struct gate_config {
    __u32 refuse_by_default; /* a uid that refusing_users does not name refuses */
    __u32 pad;
};

/* exec_stamps: a file the service allowed for execution, by its device and inode */
struct file_key {
    __u64 inode;
    __u32 device; /* the kernel's dev_t (major << 20 | minor) */
    __u32 pad;
};

struct file_stamp {
    __s64 ctime_sec;
    __u32 ctime_nsec;
    __u32 pad;
};

#define GATE_MAX_USERS 4096
#define GATE_MAX_AGENT 256
#define GATE_MAX_MARKED 65536
#define GATE_MAX_STAMPS 65536

#endif
