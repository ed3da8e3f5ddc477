// The names of a model's files, built from the two letters the model was
// made with (dimension '2'/'3', method 'l'/'a') instead of the run settings,
// so that a model can be read by any caller of any thread. The names are
// the ones the runs have always written.
#ifndef ORVANE_MODELFILES_H
#define ORVANE_MODELFILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Fixed names and prefixes.
constexpr const char kMolDataFile[] = "mol_data";
constexpr const char kMolFormFile[] = "mol_form";
constexpr const char kMolCtFile[] = "mol_ct";
constexpr const char kMolCtiFile[] = "mol_cti";
constexpr const char kClusterAvrFile[] = "c_avr_pd";
constexpr const char kClusterCoordFile[] = "c_coord";
constexpr const char kLinRegName[] = "linreg";
constexpr const char kScoresPrefix[] = "t_";
constexpr const char kLoadingsPrefix[] = "p_";
constexpr const char kWeightsPrefix[] = "w_";
constexpr const char kCoeffPrefix[] = "b_";
constexpr const char kZeroPrefix[] = "z_";
constexpr const char kSelectionPrefix[] = "z_";

// The parts of the names that depend on the model's two letters.
struct ModelNames {
  const char *method;     // "pls_" or "pca_"
  const char *strucTag;   // kind 'd': "2d" or "3d"
  const char *subTag;     // kind 'u': "su"
  const char *scoresTag;  // combined scores and clusters ('s'): "2s" or "3s"
};

inline ModelNames NamesFor(char dimension, char method) {
  ModelNames n;
  n.method = method == 'l' ? "pls_" : "pca_";
  n.strucTag = dimension == '2' ? "2d" : "3d";
  n.subTag = "su";
  n.scoresTag = dimension == '2' ? "2s" : "3s";
  return n;
}

// The names of a model of the usual kind (2D descriptors, PLS).
inline ModelNames StandardNames() { return NamesFor('2', 'l'); }

inline const char *KindTag(const ModelNames &n, char kind) {
  return kind == 'd' ? n.strucTag : kind == 'u' ? n.subTag : n.scoresTag;
}

// dir + prefix + method + tag of kind [+ "." + index when index > 0] into
// out; false when it does not fit.
inline bool ModelMatrixPath(char *out, size_t cap, const char *dir, const char *prefix,
                            const ModelNames &n, char kind, int16_t index) {
  int len = index > 0 ? snprintf(out, cap, "%s%s%s%s.%hd", dir, prefix, n.method, KindTag(n, kind), index)
                      : snprintf(out, cap, "%s%s%s%s", dir, prefix, n.method, KindTag(n, kind));
  return len >= 0 && static_cast<size_t>(len) < cap;
}

// dir + prefix + "linreg" [+ "." + index when index > 0] into out.
inline bool LinRegPath(char *out, size_t cap, const char *dir, const char *prefix, int16_t index) {
  int len = index > 0 ? snprintf(out, cap, "%s%s%s.%hd", dir, prefix, kLinRegName, index)
                      : snprintf(out, cap, "%s%s%s", dir, prefix, kLinRegName);
  return len >= 0 && static_cast<size_t>(len) < cap;
}

// dir + name into out.
inline bool ModelFilePath(char *out, size_t cap, const char *dir, const char *name) {
  int len = snprintf(out, cap, "%s%s", dir, name);
  return len >= 0 && static_cast<size_t>(len) < cap;
}

// dir + prefix + name into out.
inline bool ModelFilePath(char *out, size_t cap, const char *dir, const char *prefix, const char *name) {
  int len = snprintf(out, cap, "%s%s%s", dir, prefix, name);
  return len >= 0 && static_cast<size_t>(len) < cap;
}

#endif
