// The guide worker: one guide job per worker (see runGuideJob).

import { runGuideJob, type GuideJob } from './guideJob'
import { serveOneJob } from './workerHost'

serveOneJob<GuideJob>((job, post, next) => runGuideJob(job, post, next))
