// Domains of held-out estimates: the input read chunk by chunk through the
// reader the use-model run takes, each chunk estimated with the opened
// model, and only the domain of each estimate kept.
#include "Domain.h"

#include <cmath>

#include "Scores.h"
#include "base/Messages.h"
#include "base/ModelConstants.h"
#include "model/Model.h"

namespace {

std::string Message(ErrCode err) {
  char text[kMessageLen];
  GetErrStr(err, text, sizeof text);
  return text;
}

}  // namespace

// Both output vectors grow by one entry per record, so index i is record i of the input in each. A
// failure in a later chunk returns false with the entries of the earlier chunks still in them.
bool EstimateDomains(const std::string &modelDir, const std::string &libraryDir, const std::string &input,
                     const InputArgs &args, std::vector<uint8_t> *domains, std::string *error,
                     std::vector<float> *refined) {
  domains->clear();
  if (refined) refined->clear();
  const Model *opened = nullptr;
  ErrCode err = OpenModel(modelDir.c_str(), libraryDir.c_str(), ModelOptions(), &opened);
  if (err != kOk) {
    *error = "can't open the model in " + modelDir + ": " + Message(err);
    return false;
  }
  ModelPtr model(opened);
  OpenedInputPtr in;
  err = OpenInput(input.c_str(), args, &in);
  if (err != kOk) {
    *error = "can't read " + input + ": " + Message(err);
    return false;
  }
  const RecordReader reader = ReaderOf(in.get());
  const uint32_t cap = kChunkEntries;
  // The count reads up to cap records into set 0 and holds them for the first read below, which
  // therefore has to use the same cap and set. It is also 0 when fewer than cap records came and
  // all are blank.
  if (reader.count(reader.context, cap) == 0) return true;  // no records: nothing estimated
  std::vector<MolRecPtr> mols(cap);
  std::vector<MolRec *> slots(cap);
  std::vector<ErrCode> status(cap);
  std::vector<uint8_t> isotopes(cap);
  std::vector<MoleculeIn> ins(cap);
  std::vector<Estimate> est(cap);
  for (bool atEnd = false; !atEnd;) {
    // Every slot gets a fresh molecule per chunk, so nothing of the previous chunk's records
    // carries over.
    for (uint32_t i = 0; i < cap; i++) {
      mols[i].reset(InitMolRec());
      if (!mols[i]) {
        *error = Message(kErrMemory);
        return false;
      }
      mols[i]->nRecords = 1;
      slots[i] = mols[i].get();
      status[i] = kOk;
      isotopes[i] = 0;
    }
    uint32_t got = 0;
    // This fills the reader's raw records only; a batch may end short at its byte limit, so atEnd,
    // not got < cap, ends the loop.
    err = reader.read(reader.context, 0, cap, false, slots.data(), status.data(), isotopes.data(), &got, &atEnd);
    if (err != kOk) {
      *error = "can't read " + input + ": " + Message(err);
      return false;
    }
    if (got > cap) got = cap;
    for (uint32_t i = 0; i < got; i++) {
      // A record that fails to convert keeps its slot and carries its error in status, so later
      // records do not shift.
      if (reader.convert) status[i] = reader.convert(reader.context, 0, i, slots[i], &isotopes[i]);
      ins[i].mol = slots[i];
      ins[i].status = status[i];
      ins[i].isotopes = isotopes[i];
    }
    err = EstimateMolecules(model.get(), ins.data(), got, est.data(), 0, nullptr);
    if (err != kOk) {
      *error = "estimating " + input + " failed: " + Message(err);
      return false;
    }
    for (uint32_t i = 0; i < got; i++) {
      const Estimate &e = est[i];
      // An estimate with a high leverage and nothing else to flag gives kDomainEstimated |
      // kDomainHighLeverage.
      domains->push_back(e.status != kOk ? 0
                                         : static_cast<uint8_t>(kDomainEstimated |
                                                                (!e.hasLeverage ? kDomainNoLeverage : 0) |
                                                                (e.highLeverage ? kDomainHighLeverage : 0) |
                                                                (e.outsideRange ? kDomainOutsideRange : 0) |
                                                                (e.unknownElements[0] ? kDomainUnknownElements : 0)));
      // NAN holds the place of a missing value, keeping refined in step with domains.
      if (refined) refined->push_back(e.status == kOk && e.hasRefined ? e.refined : NAN);
    }
  }
  return true;
}
