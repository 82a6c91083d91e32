// Fork-join task pool of the toolkit. A job is n numbered tasks of one function and one context;
// waiting on a job's id helps to run its tasks. A null pool runs every job inline, in task order.
#pragma once

#include <cstdint>

struct VTaskPool;

// (context, task index, always 0); the result is ignored: tasks report through their context.
using VTaskFunc = int (*)(void* ctx, uint32_t index, uint32_t reserved);

constexpr uint32_t kVTaskPoolNoJob = 0xFFFFFFFFu;

// threads worker threads (0 or more; the waiting threads help in any case) and a ring of
// 2^ringLog2 pending jobs (1..16). Null on a bad argument or when creation fails.
VTaskPool* VTaskPoolCreate(int32_t threads, int32_t ringLog2);
// Waits for every pending job, stops and joins the workers, frees the pool. Null is ignored.
void VTaskPoolDestroy(VTaskPool* pool);
// When set, a waiting thread only sleeps and never runs tasks itself.
void VTaskPoolSetNoHelp(VTaskPool* pool, bool noHelp);

// The pool's thread count; 1 for a null pool.
int32_t VTaskPoolThreadNum(const VTaskPool* pool);
// Null pool: runs fn(ctx, i, 0) for i = 0 .. n - 1 on this thread and returns 0. Otherwise the job's
// 31-bit id, or kVTaskPoolNoJob when n is 0 or the ring is full. One thread at a time submits.
uint32_t VTaskPoolRun(VTaskPool* pool, VTaskFunc fn, void* ctx, uint32_t n);
// Returns once the job with that id has finished (jobs finish in submission order); a negative
// id (kVTaskPoolNoJob among them) waits until no job is pending. A null pool returns at once.
void VTaskPoolWait(VTaskPool* pool, int32_t id);
