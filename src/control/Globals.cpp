// Definitions of the process-wide globals declared in Globals.h.
#include "Globals.h"

MatrixInf *gScoresInf = nullptr;
SubRec *gSubArray = nullptr;
SubRec *gAcidArray = nullptr;
SubRec *gBaseArray = nullptr;

int16_t gAtomtypes = 0;
int16_t gVeclen = 0;
int16_t gVecnum = 0;
int8_t *gStruElem = nullptr;

char gJNIRes[kJNIResLen];

const char gVersionName[] = "Orvane 1.0";
const char gVersionDate[] = "December 1999";
