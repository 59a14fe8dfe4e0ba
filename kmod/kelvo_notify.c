// SPDX-License-Identifier: GPL-2.0
/*
 * kelvo_notify: turns netlink protocol 2 (NETLINK_USERSOCK) into a broadcast bus.
 * Every message a process sends to the kernel on that protocol comes back, as a
 * fresh 272-byte netlink message (header and 256 payload bytes), to every socket of
 * the protocol that has joined multicast group 1, the sender's own included.
 */
#include <linux/delay.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/netlink.h>
#include <linux/rcupdate.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>

#define KELVO_NOTIFY_PROTOCOL NETLINK_USERSOCK
#define KELVO_NOTIFY_GROUP 1
#define KELVO_NOTIFY_PAYLOAD 256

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

int __init init_module(void)
{
	struct netlink_kernel_cfg cfg = {
		.input = _notify_reply,
	};

	kelvo_notify_sock = netlink_kernel_create(&init_net, KELVO_NOTIFY_PROTOCOL, &cfg);
	if (!kelvo_notify_sock)
		return -1;
	printk("kelvo notify driver install successfully\n");
	return 0;
}

void __exit cleanup_module(void)
{
	struct sock *sk = kelvo_notify_sock;

	/*
	 * The kernel registers this protocol for user sockets itself, so its sockets
	 * do not pin this module: a sender may still be inside _notify_reply when the
	 * unload starts. Senders hold a reference on our socket while they call us, so
	 * after the release (and the RCU grace period that ends every lookup of it) the
	 * module waits until its own reference is the last one before its code goes.
	 */
	sock_hold(sk);
	netlink_kernel_release(sk);
	rcu_barrier();
	while (refcount_read(&sk->sk_refcnt) > 1)
		msleep(1);
	sock_put(sk);
	kelvo_notify_sock = NULL;
	printk("kelvo notify driver remove successfully\n");
}

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("notify reply server module");
