// The numbers that define a model, used alike when one is built and when one
// is used: changing one of them changes every estimate, so each is written
// once, here.
#ifndef ORVANE_MODELCONSTANTS_H
#define ORVANE_MODELCONSTANTS_H

// Factor of the substructure scores when they are appended to the structure
// scores.
constexpr double kSubstructureWeight = 20.0;

// Placing a new molecule near a cluster: the ratio factor and the two limits
// of the distance bands.
constexpr double kPlaceRatio = 1.2;
constexpr double kPlaceInner = 50.0 / 3.0;
constexpr double kPlaceOuter = 100.0 / 3.0;

// Fewest usable entries a new model is built from, and the entries a use run
// reads and estimates at a time.
enum { kMinModelEntries = 32, kChunkEntries = 100 };

// Chunks estimated together: the worker threads share out a thousand
// molecules at a time rather than a hundred, so that their hand-offs and the
// slowest molecule of each share weigh less.
enum { kBatchChunks = 10, kBatchEntries = kChunkEntries * kBatchChunks };

// The raw text a batch may hold: a batch of very large records ends after
// the chunk that reaches it, so that the memory of a run follows the bytes
// read, not only the count of records.
constexpr unsigned long kBatchBytes = 32ul << 20;

#endif
