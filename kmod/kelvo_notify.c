// SPDX-License-Identifier: GPL-2.0
/*
 * kelvo_notify: turns netlink protocol 2 (NETLINK_USERSOCK) into a broadcast bus.
 * Every message a process sends to the kernel on that protocol comes back, as a
 * fresh 272-byte netlink message (header and 256 payload bytes), to every socket of
 * the protocol that has joined multicast group 1, the sender's own included.
 */
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/init.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/netlink.h>
#include <linux/rcupdate.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <linux/version.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>

#define KELVO_NOTIFY_PROTOCOL NETLINK_USERSOCK
#define KELVO_NOTIFY_GROUP 1
#define KELVO_NOTIFY_PAYLOAD 256
/* After this long an unload that still waits for senders says so, and waits on. */
#define KELVO_NOTIFY_UNLOAD_REPORT_SECONDS 5

/*
 * The socket's reference count became a refcount_t in 4.13 (refcount_read itself
 * came in 4.11); older kernels, the camera's 3.18 among them, keep an atomic_t.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 13, 0)
#define kelvo_notify_sock_refs(sk) refcount_read(&(sk)->sk_refcnt)
#else
#define kelvo_notify_sock_refs(sk) atomic_read(&(sk)->sk_refcnt)
#endif

static struct sock *kelvo_notify_sock;

static void _notify_reply(struct sk_buff *skb)
{
	struct sk_buff *out;
	struct nlmsghdr *nlh;
	unsigned int avail;
	void *payload;

	skb = skb_get(skb);
	if (skb->len < NLMSG_HDRLEN) {
		kfree_skb(skb);
		return;
	}

	/*
	 * Listeners always get a full 256-byte payload; a shorter message fills it with
	 * its own bytes and zeros, never with whatever lies behind it in kernel memory.
	 */
	avail = min_t(unsigned int, skb->len - NLMSG_HDRLEN, KELVO_NOTIFY_PAYLOAD);
	out = nlmsg_new(KELVO_NOTIFY_PAYLOAD, GFP_ATOMIC);
	if (!out) {
		kfree_skb(skb);
		return;
	}
	nlh = nlmsg_put(out, 0, 0, 0, KELVO_NOTIFY_PAYLOAD, 0);
	if (!nlh) {
		kfree_skb(out);
		kfree_skb(skb);
		return;
	}
	nlh->nlmsg_flags = 0;
	payload = nlmsg_data(nlh);
	/* skb_copy_bits also reads paged data and never past skb->len. */
	if (skb_copy_bits(skb, NLMSG_HDRLEN, payload, avail) < 0)
		avail = 0;
	memset(payload + avail, 0, KELVO_NOTIFY_PAYLOAD - avail);
	kfree_skb(skb);

	NETLINK_CB(out).portid = 0;
	NETLINK_CB(out).dst_group = KELVO_NOTIFY_GROUP;
	/* No listener in the group is not a failure: the relay simply reaches nobody. */
	netlink_broadcast(kelvo_notify_sock, out, 0, KELVO_NOTIFY_GROUP, GFP_ATOMIC);
}

static int __init kelvo_notify_init(void)
{
	struct netlink_kernel_cfg cfg = {
		.input = _notify_reply,
	};

	/*
	 * The kernel's create fails only when it cannot allocate the socket or its
	 * listener table, or when another kernel socket already holds this protocol's
	 * port id 0: -ENOMEM names the usual case, where -1 would read as "Operation
	 * not permitted".
	 */
	kelvo_notify_sock = netlink_kernel_create(&init_net, KELVO_NOTIFY_PROTOCOL, &cfg);
	if (!kelvo_notify_sock)
		return -ENOMEM;
	printk(KERN_INFO "kelvo notify driver install successfully\n");
	return 0;
}

static void __exit kelvo_notify_exit(void)
{
	struct sock *sk = kelvo_notify_sock;
	unsigned long report_at;
	bool reported = false;

	/*
	 * The kernel registers this protocol for user sockets itself, so its sockets
	 * do not pin this module: a sender may still be inside _notify_reply when the
	 * unload starts. Senders hold a reference on our socket while they call us, so
	 * after the release (and the RCU grace period that ends every lookup of it) the
	 * module waits until its own reference is the last one before its code goes.
	 * A sender cannot hold it for long; should one ever seem to, the log says so
	 * once, and the wait goes on: freeing the code under a running sender would
	 * crash the kernel.
	 */
	sock_hold(sk);
	netlink_kernel_release(sk);
	rcu_barrier();
	report_at = jiffies + KELVO_NOTIFY_UNLOAD_REPORT_SECONDS * HZ;
	while (kelvo_notify_sock_refs(sk) > 1) {
		if (!reported && time_after(jiffies, report_at)) {
			printk(KERN_WARNING "kelvo notify: socket still in use after %d s, unload waits\n",
			       KELVO_NOTIFY_UNLOAD_REPORT_SECONDS);
			reported = true;
		}
		msleep(1);
	}
	sock_put(sk);
	kelvo_notify_sock = NULL;
	printk(KERN_INFO "kelvo notify driver remove successfully\n");
}

module_init(kelvo_notify_init);
module_exit(kelvo_notify_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("notify reply server module");
