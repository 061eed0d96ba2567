// The guide worker: one guide job per worker (see runGuideJob).

import { runGuideJob, type GuideJob } from '../catalogue/guide'
import { serveOneJob } from './workerHost'

serveOneJob<GuideJob>((job, post, next) => runGuideJob(job, post, next))
