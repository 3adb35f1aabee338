/* heap_record.so: preloaded into a program, writes the trace of its heap
 * calls that heap_replay makes again, in the format heap_replay(1) gives.
 * The trace goes to the file named by HEAP_RECORD_TRACE, of the process
 * whose id HEAP_RECORD_PID gives: the programs it starts inherit both and
 * pass their calls through unrecorded, rather than writing over its trace,
 * while a program it executes in its place, as a launcher or a script
 * does, keeps its id and records the trace afresh.
 *
 * Nothing here takes memory from the heap it records: records go through a
 * fixed buffer with write(2), and the table from a block's address to its
 * id is mapped memory of its own. One lock orders every call with its
 * record, so that a block freed by one thread and handed to another is
 * recorded in the order it happened. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define VERSION 1
#define HEADER 64
#define BUFFER (64 * 1024)
/* The table starts with this many slots and doubles at half full. */
#define FIRST_SLOTS (64 * 1024)

typedef void* (*malloc_call)(size_t);
typedef void* (*calloc_call)(size_t, size_t);
typedef void* (*realloc_call)(void*, size_t);
typedef void (*free_call)(void*);
typedef int (*posix_memalign_call)(void**, size_t, size_t);
typedef void* (*aligned_call)(size_t, size_t);

static malloc_call real_malloc;
static calloc_call real_calloc;
static realloc_call real_realloc;
static free_call real_free;
static posix_memalign_call real_posix_memalign;
static aligned_call real_aligned_alloc, real_memalign;

/* Recursive, as dlsym calls calloc while the lock's holder resolves the
 * real heap's calls. */
static pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static enum { unready, resolving, recording, passing } state = unready;

/* What dlsym asks for while the real heap is not yet known: a few small
 * blocks, zeroed, never given back. */
static char bootstrap[4096];
static size_t bootstrap_used;

static int trace = -1;
static unsigned char buffer[BUFFER];
static size_t buffered;
static uint64_t calls;
static uint64_t requested, peak_requested;
static intptr_t start_resident;

/* A live block: its address, its id and the bytes asked for. */
struct slot {
	uintptr_t address;
	uint64_t id;
	uint64_t size;
};
static struct slot* slots;
static size_t slot_count, live;
/* Ids of freed blocks, given again last freed first, so that the ids in
 * use at once, and heap_replay's table, are as few as the live blocks. */
static uint64_t* free_ids;
static size_t free_id_room, free_id_count;
static uint64_t next_id;

static void say(const char* what, int error)
{
	static const char head[] = "heap_record: ";
	const char* reason = strerror(error);
	/* A lost diagnostic changes nothing more: the trace is left unfinished. */
	if (write(2, head, sizeof head - 1) < 0 || write(2, what, strlen(what)) < 0 || write(2, ": ", 2) < 0 ||
	    write(2, reason, strlen(reason)) < 0 || write(2, "\n", 1) < 0)
		return;
}

/* A failure stops the recording where it is; the program goes on, and its
 * trace, whose header never says it is finished, is refused when read. The
 * recording stops first, as the reason's text may come from the heap. */
static void give_up(const char* what, int error)
{
	state = passing;
	say(what, error);
}

static int write_all(const unsigned char* p, size_t n)
{
	while (n > 0) {
		ssize_t done = write(trace, p, n);
		if (done < 0 && errno == EINTR)
			continue;
		if (done <= 0)
			return done < 0 ? errno : EIO;
		p += done;
		n -= (size_t)done;
	}
	return 0;
}

static void flush(void)
{
	int error = write_all(buffer, buffered);
	buffered = 0;
	if (error)
		give_up("cannot write the trace", error);
}

static void put_byte(unsigned char b)
{
	if (buffered == BUFFER)
		flush();
	buffer[buffered++] = b;
}

/* Seven bits a byte, the lowest first, the high bit set on all but the last. */
static void put_number(uint64_t n)
{
	while (n >= 0x80) {
		put_byte((unsigned char)(n | 0x80));
		n >>= 7;
	}
	put_byte((unsigned char)n);
}

static void* map(size_t bytes)
{
	void* p = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return p == MAP_FAILED ? NULL : p;
}

static size_t home_of(uintptr_t address, size_t count)
{
	/* Fibonacci hashing: blocks lie on a grid, whose low bits say little. */
	return (size_t)((address * UINT64_C(0x9e3779b97f4a7c15)) >> 20) & (count - 1);
}

static void place(struct slot* table, size_t count, struct slot s)
{
	size_t i = home_of(s.address, count);
	while (table[i].address != 0)
		i = (i + 1) & (count - 1);
	table[i] = s;
}

static int grow_slots(void)
{
	size_t count = slot_count ? 2 * slot_count : FIRST_SLOTS;
	struct slot* table = map(count * sizeof *table);
	if (!table)
		return errno;
	for (size_t i = 0; i < slot_count; ++i)
		if (slots[i].address != 0)
			place(table, count, slots[i]);
	if (slots && munmap(slots, slot_count * sizeof *slots) != 0)
		return errno;
	slots = table;
	slot_count = count;
	return 0;
}

static int grow_free_ids(void)
{
	size_t room = free_id_room ? 2 * free_id_room : FIRST_SLOTS;
	uint64_t* ids = map(room * sizeof *ids);
	if (!ids)
		return errno;
	if (free_ids) {
		for (size_t i = 0; i < free_id_count; ++i)
			ids[i] = free_ids[i];
		if (munmap(free_ids, free_id_room * sizeof *ids) != 0)
			return errno;
	}
	free_ids = ids;
	free_id_room = room;
	return 0;
}

/* The slot of a live block, or the empty one where it would go. */
static size_t find(uintptr_t address)
{
	size_t i = home_of(address, slot_count);
	while (slots[i].address != 0 && slots[i].address != address)
		i = (i + 1) & (slot_count - 1);
	return i;
}

/* Linear probing's deletion: the blocks after the hole that belong at or
 * before it move back into it, so that every search still finds its block. */
static void remove_slot(size_t hole)
{
	size_t i = hole;
	for (;;) {
		i = (i + 1) & (slot_count - 1);
		if (slots[i].address == 0)
			break;
		size_t home = home_of(slots[i].address, slot_count);
		if (((i - home) & (slot_count - 1)) >= ((i - hole) & (slot_count - 1))) {
			slots[hole] = slots[i];
			hole = i;
		}
	}
	slots[hole].address = 0;
}

static void count_request(uint64_t more, uint64_t less)
{
	requested = requested + more - less;
	if (requested > peak_requested)
		peak_requested = requested;
}

/* A new block's id, recorded after its kind. */
static void record_new(unsigned char kind, void* block, uint64_t size, uint64_t align)
{
	if (2 * (live + 1) > slot_count) {
		int error = grow_slots();
		if (error) {
			give_up("cannot map the table of blocks", error);
			return;
		}
	}
	uint64_t id = free_id_count ? free_ids[--free_id_count] : next_id++;
	struct slot s = {(uintptr_t)block, id, size};
	slots[find(s.address)] = s;
	++live;
	count_request(size, 0);
	++calls;
	put_byte(kind);
	put_number(id);
	if (kind == 'a')
		put_number(align);
	put_number(size);
}

/* A freed block's id; one the recorder never saw (from before it started,
 * or from a call it does not take, such as valloc) is left out. */
static void record_free(void* block)
{
	size_t i = find((uintptr_t)block);
	if (slots[i].address == 0)
		return;
	if (free_id_count == free_id_room) {
		int error = grow_free_ids();
		if (error) {
			give_up("cannot map the table of ids", error);
			return;
		}
	}
	uint64_t id = slots[i].id;
	count_request(0, slots[i].size);
	free_ids[free_id_count++] = id;
	remove_slot(i);
	--live;
	++calls;
	put_byte('f');
	put_number(id);
}

/* A block that realloc resized, moved or not: it keeps its id. */
static void record_resize(void* old, void* block, uint64_t size)
{
	size_t i = find((uintptr_t)old);
	if (slots[i].address == 0) {
		record_new('m', block, size, 0);
		return;
	}
	struct slot s = slots[i];
	remove_slot(i);
	count_request(size, s.size);
	s.address = (uintptr_t)block;
	s.size = size;
	slots[find(s.address)] = s;
	++calls;
	put_byte('r');
	put_number(s.id);
	put_number(size);
}

/* A figure of /proc/self/status in bytes ("VmHWM:" or "VmRSS:"), or -1. */
static intptr_t status_figure(const char* name)
{
	char text[4096];
	int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	/* Read to its end, as the kernel may give a proc file in parts. */
	size_t got = 0;
	ssize_t n;
	while ((n = read(fd, text + got, sizeof text - 1 - got)) > 0)
		got += (size_t)n;
	(void)close(fd);
	if (n < 0 || got == 0)
		return -1;
	text[got] = '\0';
	const char* p = strstr(text, name);
	if (!p)
		return -1;
	p += strlen(name);
	while (*p == ' ' || *p == '\t')
		++p;
	intptr_t kib = 0;
	for (; *p >= '0' && *p <= '9'; ++p)
		kib = kib * 10 + (*p - '0');
	return kib * 1024;
}

static void put_fixed(unsigned char* at, uint64_t n)
{
	for (int i = 0; i < 8; ++i, n >>= 8)
		at[i] = (unsigned char)n;
}

static void header(unsigned char* h, int finished, intptr_t peak_growth, intptr_t final_growth)
{
	memset(h, 0, HEADER);
	memcpy(h, "HEAPTRC", 7);
	h[7] = VERSION;
	h[8] = (unsigned char)sizeof(void*);
	h[9] = (unsigned char)finished;
	put_fixed(h + 16, calls);
	put_fixed(h + 24, next_id);
	put_fixed(h + 32, peak_requested);
	put_fixed(h + 40, (uint64_t)peak_growth);
	put_fixed(h + 48, (uint64_t)final_growth);
}

/* Around a fork, the lock is held, so that the child's copy of the tables
 * is whole; the child records nothing, as it shares the trace's descriptor
 * but not its buffer, and its copy of the lock, held by a thread it does
 * not have, is made afresh. */
static void before_fork(void)
{
	(void)pthread_mutex_lock(&lock);
}

static void after_fork(void)
{
	(void)pthread_mutex_unlock(&lock);
}

static void in_child(void)
{
	pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
	lock = fresh;
	state = passing;
}

/* POSIX's way to take a function from dlsym, into *call; a cast is not ISO C. */
static void resolve(void* call, const char* name)
{
	*(void**)call = dlsym(RTLD_NEXT, name);
	if (!*(void**)call) {
		static const char text[] = "heap_record: the heap has no ";
		if (write(2, text, sizeof text - 1) < 0 || write(2, name, strlen(name)) < 0 || write(2, "\n", 1) < 0)
			abort();
		abort();
	}
}

/* The first call, under the lock: the real heap's calls, then the trace. */
static void start(void)
{
	state = resolving;
	resolve(&real_malloc, "malloc");
	resolve(&real_calloc, "calloc");
	resolve(&real_realloc, "realloc");
	resolve(&real_free, "free");
	resolve(&real_posix_memalign, "posix_memalign");
	resolve(&real_aligned_alloc, "aligned_alloc");
	resolve(&real_memalign, "memalign");
	state = passing;
	const char* path = getenv("HEAP_RECORD_TRACE");
	const char* pid = getenv("HEAP_RECORD_PID");
	if (!path || !pid || strtol(pid, NULL, 10) != (long)getpid())
		return;
	trace = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (trace < 0) {
		say(path, errno);
		return;
	}
	int error = pthread_atfork(before_fork, after_fork, in_child);
	if (!error)
		error = grow_slots();
	if (error) {
		give_up("cannot start", error);
		return;
	}
	/* Written at once, so that a program that never ends its trace
	 * leaves one that says so. */
	unsigned char h[HEADER];
	header(h, 0, 0, 0);
	error = write_all(h, HEADER);
	if (error) {
		give_up("cannot write the trace", error);
		return;
	}
	start_resident = status_figure("VmRSS:");
	state = recording;
}

/* The header again, over the first one, once the program is done. */
__attribute__((destructor)) static void finish(void)
{
	if (pthread_mutex_lock(&lock) != 0)
		return;
	if (state == recording) {
		flush();
		intptr_t peak = status_figure("VmHWM:"), now = status_figure("VmRSS:");
		unsigned char h[HEADER];
		header(h, 1, peak - start_resident, now - start_resident);
		int finished = state == recording;
		state = passing;
		if (finished && pwrite(trace, h, HEADER, 0) != HEADER)
			say("cannot finish the trace", errno ? errno : EIO);
		if (close(trace) != 0)
			say("cannot close the trace", errno);
	}
	(void)pthread_mutex_unlock(&lock);
}

/* Takes the lock, and answers what is to be done with the call: the real
 * heap's calls are known whatever it answers. Only the thread that resolves
 * them can find them resolving, as the lock keeps the others waiting. */
static int enter(void)
{
	if (pthread_mutex_lock(&lock) != 0)
		abort();
	if (state == unready)
		start();
	return state;
}

static void leave(void)
{
	(void)pthread_mutex_unlock(&lock);
}

static void* from_bootstrap(size_t size)
{
	size = (size + 15) & ~(size_t)15;
	if (size > sizeof bootstrap - bootstrap_used)
		return NULL;
	void* p = bootstrap + bootstrap_used;
	bootstrap_used += size;
	return p;
}

static int in_bootstrap(void* p)
{
	return (char*)p >= bootstrap && (char*)p < bootstrap + sizeof bootstrap;
}

void* malloc(size_t size)
{
	int now = enter();
	void* p = now == resolving ? from_bootstrap(size) : real_malloc(size);
	if (now == recording && p)
		record_new('m', p, size, 0);
	leave();
	return p;
}

void* calloc(size_t count, size_t size)
{
	int now = enter();
	void* p = NULL;
	if (now != resolving)
		p = real_calloc(count, size);
	else if (!count || size <= sizeof bootstrap / count)
		p = from_bootstrap(count * size);
	if (now == recording && p)
		record_new('c', p, (uint64_t)count * size, 0);
	leave();
	return p;
}

void free(void* p)
{
	if (!p || in_bootstrap(p))
		return;
	if (enter() == recording)
		record_free(p);
	real_free(p);
	leave();
}

void* realloc(void* old, size_t size)
{
	if (in_bootstrap(old))
		return NULL;
	int now = enter();
	void* p = now == resolving ? NULL : real_realloc(old, size);
	/* realloc(NULL, n) is malloc; a block freed by a size of 0 is a free;
	 * a failed one leaves the block as it was. */
	if (now == recording) {
		if (!old && p)
			record_new('m', p, size, 0);
		else if (old && !p && size == 0)
			record_free(old);
		else if (old && p)
			record_resize(old, p, size);
	}
	leave();
	return p;
}

void* reallocarray(void* old, size_t count, size_t size)
{
	if (count && size > SIZE_MAX / count) {
		errno = ENOMEM;
		return NULL;
	}
	return realloc(old, count * size);
}

static void* aligned(int memalign_call, size_t align, size_t size)
{
	int now = enter();
	void* p = NULL;
	if (now != resolving)
		p = memalign_call ? real_memalign(align, size) : real_aligned_alloc(align, size);
	if (now == recording && p)
		record_new('a', p, size, align);
	leave();
	return p;
}

void* aligned_alloc(size_t align, size_t size)
{
	return aligned(0, align, size);
}

void* memalign(size_t align, size_t size)
{
	return aligned(1, align, size);
}

int posix_memalign(void** out, size_t align, size_t size)
{
	int now = enter();
	int error = now == resolving ? ENOMEM : real_posix_memalign(out, align, size);
	if (now == recording && error == 0)
		record_new('a', *out, size, align);
	leave();
	return error;
}
