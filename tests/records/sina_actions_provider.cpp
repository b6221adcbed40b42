/*
 * Round-trips the corporate action records through JSON: raw evidence, adjustment factors,
 * dividends, rights issues, share changes, unlocks, coverage, conflicts, the bundle and the
 * capability.
 */
#include "ashare/sina_actions_provider/sina_actions_provider.hpp"
#include "tests/records/round_trip.hpp"

namespace tests::records {
namespace actions = ashare::sina_actions_provider;
using SinaActionsRecords =
    ::testing::Types<actions::SinaRawEvidence, actions::SinaAdjustmentFactorRow, actions::SinaAdjustmentFactorEvidence,
                     actions::SinaDividendAction, actions::SinaRightsIssueAction, actions::SinaCorporateActionEvidence,
                     actions::SinaShareChange, actions::SinaShareStructureEvidence, actions::SinaRestrictedUnlock,
                     actions::SinaUnlockEvidence, actions::SinaEvidenceCoverage, actions::SinaEvidenceConflict,
                     actions::SinaActionsEvidenceBundle, actions::SinaActionsCapability>;
// The fourteen types give cases /0 to /13. Types are tested independently, so a fault in one row
// type can fail both its own case and that of a record that contains it.
INSTANTIATE_TYPED_TEST_SUITE_P(SinaActionsProvider, DescribedRecord, SinaActionsRecords);
}  // namespace tests::records
