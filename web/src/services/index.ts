// The page's one door to the outside: server choice, the clinic-service client,
// login and stored identity, badge, recording mode and realtime sessions.
export * from './auth';
export * from './badge';
export * from './http';
export * from './realtime';
export * from './recordingMode';
export * from './server';
export * from './session';
export * from './websocket';
