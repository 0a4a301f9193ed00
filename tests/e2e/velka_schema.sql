CREATE TABLE app_event (
    app_event_id integer not null primary key,
    app_event_time timestamp not null default current_timestamp,
    app_event_type string,
    last_client_name string,
    personal_number string,
    app_state string,
    order_ref string,
    order_event_id integer,
    robot_complete_immediate string,
    robot_complete_after_collect string,
    robot_complete_with_state string
);
CREATE INDEX idx_app_event_event_time on app_event (app_event_time);
CREATE INDEX idx_app_event_personal_number on app_event (personal_number);
CREATE TABLE order_event (
    order_event_id integer not null primary key,
    order_event_time timestamp not null default current_timestamp,
    order_event_type string,
    client_name string,
    personal_number string,
    order_ref string,
    order_flow string,
    order_state string,
    end_user_ip string,
    user_visible_data string,
    user_visible_data_format string,
    user_non_visible_data string,
    auto_start_token string,
    qr_start_token string,
    qr_start_secret string,
    collect_status string,
    hint_code string,
    completion_data string,
    note string
);
CREATE INDEX idx_order_event_event_time on order_event (order_event_time);
CREATE INDEX idx_order_event_personal_number on order_event (personal_number);
CREATE INDEX idx_order_event_order_ref on order_event (order_ref);
CREATE INDEX idx_order_event_auto_start_token on order_event (auto_start_token);
CREATE INDEX idx_order_event_qr_start_token on order_event (qr_start_token);
CREATE TABLE pending_order (
    order_ref string not null primary key,
    personal_number string not null
);
CREATE INDEX idx_pending_order_personal_number on pending_order (personal_number);
CREATE TABLE cert (
    cert_id integer not null primary key,
    name string not null,
    parent_cert_id integer,
    ca integer not null,
    client integer not null,
    server integer not null,
    private_key_pem string not null,
    cert_pem string not null,
    foreign key (parent_cert_id) references cert (cert_id) on delete cascade,
    unique (name, client, server)
);
CREATE TABLE order_option (
    order_option_id integer not null primary key,
    order_option_time timestamp not null default current_timestamp,
    order_ref string,
    call_initiator string,
    mrtd integer not null default 0,
    return_risk integer not null default 0,
    cancelled integer not null default 0
);
CREATE INDEX idx_order_option_order_ref on order_option (order_ref);
CREATE TABLE order_timeline (
    order_timeline_id integer not null primary key,
    order_id integer not null,
    order_ref string not null,
    at integer not null,
    kind string not null,
    detail string not null default '{}'
);
CREATE INDEX idx_order_timeline_order on order_timeline (order_id, at);
CREATE INDEX idx_order_event_created_client on order_event (client_name, order_event_id)
    where order_event_type = 'order.created';
CREATE TABLE review_finding (
    review_finding_id integer not null primary key,
    order_id integer not null,
    order_ref string not null,
    client_name string not null,
    rule string not null,
    at integer not null,
    detail string not null default '{}'
);
CREATE UNIQUE INDEX idx_review_finding_order on review_finding (order_id, rule);
CREATE INDEX idx_review_finding_client on review_finding (client_name, at);
CREATE INDEX idx_review_finding_at on review_finding (at);
CREATE TABLE review_cleared (
    client_name string not null primary key,
    order_event_id integer not null
);
CREATE TABLE scenario_binding (
    scenario_binding_id integer not null primary key,
    scenario_binding_time timestamp not null default current_timestamp,
    target string not null,
    scenario string,
    orders_left integer,
    calls string not null default '{}'
);
CREATE INDEX idx_scenario_binding_target on scenario_binding (target);
CREATE TABLE order_script (
    order_script_id integer not null primary key,
    order_script_time timestamp not null default current_timestamp,
    order_ref string not null,
    steps string not null,
    step integer not null,
    step_collects integer not null,
    step_started integer not null,
    wakes_at integer
);
CREATE INDEX idx_order_script_order_ref on order_script (order_ref);
CREATE INDEX idx_order_script_wakes_at on order_script (wakes_at)
    where wakes_at is not null;
CREATE TABLE user_name (
    user_name_id integer not null primary key,
    user_name_time timestamp not null default current_timestamp,
    personal_number string not null,
    given_name string,
    surname string
);
CREATE INDEX idx_user_name_personal_number on user_name (personal_number);
CREATE TABLE user_cert (
    user_cert_id integer not null primary key,
    user_cert_time timestamp not null default current_timestamp,
    personal_number string not null,
    given_name string not null,
    surname string not null,
    cert_pem string not null
);
CREATE INDEX idx_user_cert_personal_number on user_cert (personal_number);
CREATE TABLE order_user_cert (
    order_ref string not null,
    user_cert_id integer not null,
    foreign key (user_cert_id) references user_cert (user_cert_id)
);
CREATE UNIQUE INDEX idx_order_user_cert_order_ref on order_user_cert (order_ref);
