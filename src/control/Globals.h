// Process-wide state of the selected model and of the descriptor settings,
// and the version texts. Everything here stays between jobs; it belongs to
// the one job that is running.
#ifndef ORVANE_GLOBALS_H
#define ORVANE_GLOBALS_H

#include <cstdint>

struct MatrixInf;
struct SubRec;

// Global combined scores of the selected model's database molecules, with
// their cluster numbers; null when no model is selected.
extern MatrixInf *gScoresInf;

// Substructure, acid and base libraries of the selected model (arrays whose
// first record carries the length); null when not loaded.
extern SubRec *gSubArray;
extern SubRec *gAcidArray;
extern SubRec *gBaseArray;

// Layout of the topological structure descriptor.
extern int16_t gAtomtypes;
extern int16_t gVeclen;
extern int16_t gVecnum;
extern int8_t *gStruElem;  // gAtomtypes codes; owned, released before replaced

// The host result text (1024 bytes including the terminator).
enum { kJNIResLen = 1024 };
extern char gJNIRes[kJNIResLen];

extern const char gVersionName[];
extern const char gVersionDate[];

#endif
