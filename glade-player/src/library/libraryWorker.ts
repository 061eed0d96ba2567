// The playlist worker: one library job per worker (see runLibraryJob).

import { runLibraryJob, type LibraryJob } from './libraryJob'
import { serveOneJob } from './workerHost'

serveOneJob<LibraryJob>((job, post, next) => runLibraryJob(job, post, next))
